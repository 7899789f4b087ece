/*
 * Turns a string of bytes into a station, reading it as a small program: the first bytes choose
 * the kind of station and the sizes its data arrives in, and each later operation byte adds
 * frames, tags or junk to the last body, or begins a new one. The same input gives the same
 * sequence of choices. Audio comes from the ffmpeg command and is kept in function statics, so
 * later stations reuse it. Reading past the end of the input gives zeros, so a short input still
 * makes a station.
 */
#include "id3_fuzz_station.h"

#include "id3_tags.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zelvo::testing {

namespace {

// Runs the command and gathers its standard output. The result is empty when nothing came, which
// the callers' frame splitters turn into an empty list.
std::string encoded(const char* codec_and_format) {
    const std::string command = std::string("ffmpeg -v quiet -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
                                            "-ac 2 ") + codec_and_format + " -";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[65536];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
        pclose(pipe);
    }
    return out;
}

const std::vector<std::string>& adts() {
    static const std::vector<std::string> frames = adts_frames(encoded("-c:a aac -b:a 64k -f adts"));
    return frames;
}

// An ASF file whose ID3 attribute, of the name length asked for, holds a
// tag with the marker.
std::string asf(std::size_t name_length, const std::string& tags) {
    static std::map<std::size_t, std::string> encoded_for;  // by the tags' length
    // Keyed by the length rounded up to even, since the placeholder's letters take two bytes each
    // in UTF-16: tags of 101 and 102 bytes share one file. The name length is applied when
    // patching, so it is not part of the key.
    std::string& file = encoded_for[tags.size() + tags.size() % 2];
    if (file.empty())
        file = encoded(("-c:a wmav2 -b:a 64k -t 1 -metadata ID3=" + asf_id3_placeholder(tags) + " -f asf").c_str());
    // Patches a copy; the kept file retains its placeholder for the next tag.
    return asf_with_id3_attribute(file, tags, name_length);
}

const std::vector<std::string>& mp3() {
    static const std::vector<std::string> frames =
        mp3_frames(encoded("-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3"));
    return frames;
}

class bytes_of {
public:
    bytes_of(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string take(std::size_t n) {
        // pos_ never passes size_, so the subtraction cannot wrap, and a request for too much
        // gives what is left.
        n = std::min(n, size_ - pos_);
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A tag with the marker, whose header may state another length than its own:
// of TXXX frames, or of a title and an artist as taggers write them, in
// ISO-8859-1 or in UTF-16 (whose byte-order mark reads as an ADTS sync),
// the title ending in two bytes of the fuzzer's.
std::string marked_tag(bytes_of& in, const std::string& marker) {
    // The bits are independent: 0x4a means version 4, a footer, no extended header, one for
    // padding and a misstated length.
    const std::uint8_t options = in.next();
    id3_tag_options o;
    o.version = options & 1 ? 3 : 4;
    o.footer = options & 2;
    o.extended_header = options & 4;
    o.padding = (options >> 3) & 7;
    const std::uint8_t frames = in.next();
    std::string body;
    if ((frames & 0x0c) == 0)
        body = txxx_frames(1 + (frames & 3), marker, o.version);
    else
        body = title_and_artist_frames(marker + in.take(2), marker,
                                       (frames & 0x0c) == 4 ? text_encoding::latin1 : text_encoding::utf16, o.version);
    std::string tag = id3_tag(body, o);
    // Read even when the length stays true, so that the option bit does not shift the meaning of
    // the bytes after it. As a signed byte times four it spans -512 to 508: 0xfe states 8 bytes
    // less.
    const int off = static_cast<std::int8_t>(in.next());
    if (options & 0x40) {
        // State a length `off` bytes from its own.
        const std::size_t length = static_cast<std::size_t>(std::max<long>(0, static_cast<long>(stated_size(tag)) + off * 4));
        tag = stating_size(tag, length);
    }
    return tag;
}

}  // namespace

std::optional<id3_station> fuzz_station(const std::uint8_t* data, std::size_t size) {
    // Besides reporting a failed encoding, this keeps the frame choice below from taking a
    // remainder by zero.
    if (adts().empty() || mp3().empty()) return std::nullopt;
    bytes_of in(data, size);
    id3_station station;
    const std::uint8_t kind = in.next();
    station.hls = kind & 1;
    station.segment_extension = kind & 2 ? "mp3" : "aac";
    for (int n = 1 + (in.next() & 7); n > 0; --n)
        station.arrivals.push_back(1 + ((static_cast<std::size_t>(in.next()) << 8 | in.next()) % 20000));
    station.bodies.emplace_back();
    std::uint64_t pts = 900000;
    while (!in.empty()) {
        std::string& body = station.bodies.back();
        // Tested before an operation, not within it, so a body can pass 96 KiB by what one
        // operation adds. The limit is for the last body alone, but reaching it ends the whole
        // station.
        if (body.size() > 96 * 1024) break;
        const std::uint8_t op = in.next();
        switch (op % 10) {
            case 0:
            case 1: {
                // Op 40 gives ADTS frames, ops 10 and 1 give MP3. The run wraps round to the first
                // frame at the list's end.
                const auto& frames = op % 8 == 0 ? adts() : mp3();
                const std::size_t first = in.next() % frames.size();
                for (std::size_t n = 1 + in.next() % 24, i = first; n > 0; --n, i = (i + 1) % frames.size())
                    body += frames[i];
                break;
            }
            case 2: body += marked_tag(in, station.marker); break;
            case 3: body += in.take(in.next() % 64); break;
            case 4: body += "\xff\xf1"; break;
            case 5: body += '\xff'; break;
            case 6:
                // At eight bodies, or on a plain stream, the operation does nothing but use up its
                // byte.
                if (station.hls && station.bodies.size() < 8) {
                    station.bodies.emplace_back();
                    if (op & 0x80) station.bodies.back() = timestamp_tag(pts += 90000);
                }
                break;
            case 7:
                if (body.empty()) body = timestamp_tag(pts += 90000);
                break;
            case 8:
                // A whole file of a container that holds tags inside its sizes.
                if (body.empty()) {
                    const std::string tag = marked_tag(in, station.marker);
                    // The name length comes out as 5 to 8, the range asf_with_id3_attribute
                    // accepts: op 168 gives 7.
                    if (op & 0x80)
                        body = asf(5 + (op >> 4 & 3), tag);
                    else
                        body = wav_with_id3_chunk(tag, std::string(8000, '\x10'), op & 0x40);
                }
                break;
            case 9: body += "ID3"; break;
        }
    }
    return station;
}

// Takes two digits a byte, so "4a02" gives 0x4a and 0x02, and an odd last digit is left out. A
// pair that does not begin with a number makes std::stoi throw.
std::optional<id3_station> fuzz_station_from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return fuzz_station(bytes.data(), bytes.size());
}

}  // namespace zelvo::testing
