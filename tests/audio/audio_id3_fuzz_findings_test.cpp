// Stations the ID3 filter's fuzz target found, rebuilt from its input
// (id3_fuzz_station.h) and judged as it judges them (id3_oracle.h): no tag
// header reaches FFmpeg but a segment's timestamp tag, its tag reader
// reads nothing else, the marker reaches no dictionary, and no frame that
// FFmpeg decodes from the station's untouched bytes is lost.
#include "id3_fuzz_station.h"
#include "id3_oracle.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// FFmpeg's HLS demuxer leaks what it keeps of a segment's timestamp tag when
// it reads past a segment of nothing but such tags (hls.c handle_id3), as
// several of these stations make it do: leaks are looked for in the other
// tests of the filter, not here.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace zelvo::audio {
namespace {

struct fuzz_finding {
    const char* name;
    const char* input;  // the fuzz target's input, in hexadecimal
};

const fuzz_finding fuzz_findings[] = {
    // FFmpeg's first probe of HLS segments reaches a segment's end before
    // it has chosen: a guess on the bytes so far chooses no demuxer, and
    // FFmpeg, probing on into the next segment, chooses ADTS. A tag at the
    // ADTS demuxer's read there, of UTF-16 text in the first, is neutralised.
    {"first_probe_cut_by_a_segment_end_utf16_tag", "01004800006300ecacacacacacaf54a0535351acaceccd00000000000000ec"},
    {"first_probe_cut_by_a_segment_end_tag_with_footer_flag", "0100400010000000c0fffffffd00001000030222e0608000"},
    {"first_probe_cut_by_a_segment_end_tags_after_a_timestamp",
     "0100400000ff00f6f20063f6f2009d8f9693f6f25f030000006190004ae78000"},
    {"first_probe_cut_by_a_segment_end_tag_stating_more", "0100400000ff00f6f2f2d15b0100606000ba0000f67e030000"},
    {"first_probe_tag_with_footer_flag_and_junk", "01003e00003000000000fcff15fcf217ffffffff0900000000000000"},
    // The same where the guess so far chooses another demuxer than ADTS,
    // which scores too: more bytes may still make FFmpeg choose ADTS.
    {"first_probe_cut_by_a_segment_end_another_demuxer_ahead", "0100400010000000c0809e040060de000002220300000000e060220300000000"},
    {"first_probe_cut_by_a_segment_end_tag_with_footer_ahead_of_frames",
     "0100400000ff00f6f2f2c15b010085858585856060000000606000f65f030000"},
    {"first_probe_cut_by_a_segment_end_tag_ending_it", "01400700000000000000161629292b29756c740000020010"},
    {"first_probe_cut_by_a_segment_end_tag_then_timestamped_segments",
     "01001e010001d8d82700d3d3d32d2c2c2fd30000ecd3d3d32d2c0040ec"},
    // Segments named .aac that hold MP3 frames, a tag between the frames in
    // FFmpeg's first probe, which the segment's end leaves undecided. The tag
    // and the bytes after it go to FFmpeg at the start of the next segment,
    // behind the tags the HLS demuxer strips there, and are judged with that
    // segment's bytes: FFmpeg chooses MP3, and the tag is left to the guard,
    // so no MP3 frame under its stated length loses its sync.
    {"mp3_under_aac_names_tag_left_open_by_the_segment_end", "01000000009160c0ffff60b0ff010001b0ff019d80"},
    {"mp3_under_aac_names_tag_left_open_then_a_timestamp_segment",
     "0100012b000000666f725f65656174616d740161745f65746165016164617408"},
    {"mp3_under_aac_names_tag_stating_more_than_the_segment_holds",
     "0100012b000000666f726d617420000000650161745f657461652c6164617408"},
    // The same in the playlist's last segment: its end is the stream's, and
    // FFmpeg's probe of what came is its last. It chooses MP3 there.
    {"mp3_under_aac_names_tag_in_the_last_segment", "01000029292a0100405b8e61e5016161650010"},
    {"mp3_under_aac_names_tag_with_footer_flag_in_the_last_segment", "010110000d3d000061027370746100000073733d6b016901747e"},
    // Two segments of nothing but a timestamp tag in a row, before any
    // audio: avio_feof's read after the first brings nothing either, and
    // FFmpeg's probe of no bytes is its last, choosing ADTS by the name.
    {"two_timestamp_only_segments_end_the_probe", "010149cecececece76747415cece0000000074008e2b8e2a2a00000000000000"},
    // The same, then a segment of one byte: FFmpeg's buffer, kept larger
    // than a read to step back over a tag header at the stream's start,
    // keeps that byte when the next segment's read comes, and the ADTS
    // demuxer steps back to it from a sync across the join.
    {"one_byte_segment_then_a_sync_across_the_join", "0100decececece4c7eff4c4c7eff0229080808080808080800193effff61c000"},
    // A tag in the first probe that, dropped, would end FFmpeg's probe
    // sooner than the station's bytes do: a segment of nothing but a
    // timestamp tag after that end would cut the ADTS demuxer's read of a
    // header short, which fails the stream. Neutralised instead, the tag
    // keeps the probe's end.
    {"dropping_a_tag_would_end_the_probe_before_a_timestamp_only_segment",
     "ff0101ecbbff7f001400666f000000005f7768699c9cfffffffbffffff009c41"},
    // MP3 under .aac names, where the held bytes and the next segment (a
    // timestamp tag the HLS demuxer does not strip here, and the start of a
    // tag header) still leave the tag open: that segment reaches FFmpeg
    // empty too, and the one after decides.
    {"mp3_under_aac_names_tag_left_open_across_two_segments",
     "57080060403c3cff0101682c74814c0200f06100009c269c63dc14639c639c0c"},
    // A tag at the end of the first probe's last segment, before two
    // segments of nothing but a timestamp tag: FFmpeg's probe ends at that
    // segment's end whether the tag is dropped or not, so it is dropped.
    {"tag_at_the_end_of_a_probe_two_timestamp_only_segments_end",
     "01004000e2fff200000000030020000000ececececff4c4c00ffffffffffc0"},
    // A tag in the first probe whose segment ends before FFmpeg chooses,
    // a segment of nothing but a timestamp tag after it. Dropped, the tag
    // would let FFmpeg choose ADTS at that segment's end, where the station's
    // bytes make it probe on to the last segment; the ADTS demuxer would then
    // read the segments' bytes with that end cutting its reads. Neutralised,
    // the tag keeps FFmpeg probing on as it does.
    {"tag_that_dropped_would_decide_the_probe_at_a_segment_end",
     "8101020101000700010000000020000000f800bf9192929a9292070001000100"},
    // A segment of nothing but a timestamp tag, which the HLS demuxer strips,
    // ends FFmpeg's read there: a false frame being read is cut short, and
    // the ADTS demuxer reads on at the next segment's first frame, where a
    // tag behind it is read as a tag.
    {"timestamp_only_segment_cutting_a_false_frame",
     "912ac4c4c4c4022dc46b2800c4c42ac4c4c4c4022dc46bc42ac412c40149443303c4c4c4022dc45800000000010200002445bbba"
     "0100625045babb450100215024a2fe"},
    // A neutralised tag whose stated length runs on into the next segment:
    // the ADTS demuxer reads it across the join, so the rest of it is
    // neutralised in the next segment too.
    {"neutralised_tag_running_into_the_next_segment", "0100100000006102736b69705f747389006565ff000000000000000000000017"},
    // A neutralised tag stating more than it holds, its stated end in a
    // frame: the ADTS demuxer reading it takes the ten bytes there whole
    // and searches after them, so they are neutralised too.
    {"neutralised_tag_ending_inside_a_frame", "000000007e005000407ef2ff01ff0500012d060cf9f6f217600000f9fff30160"},
    // Segments ending in syncs and "ID3": each sync makes a false frame
    // header over the letters. They go as they are, and where the next
    // segment completes a tag header, its size byte there is changed.
    {"segment_ending_in_two_syncs_and_the_start_of_a_tag_header",
     "0100000000666f72ffff6d61745f77686974656d000000ff0c20c3ff0c0021"},
    {"segment_ending_in_three_syncs_and_the_start_of_a_tag_header", "01017efff960ff24fffffff960ff0017f97e2c"},
    {"segment_ending_in_the_start_of_a_tag_header_a_timestamp_tag_completes",
     "010001008b737373738bf68b000000004000008b738b737373"},
    {"mp3_segments_ending_in_the_start_of_a_tag_header",
     "13fdff588e004010002dffd8d8d8d8ff73d8d8d813796e6111fff6ff427fef"},
    // The same after a segment's timestamp tag, which the HLS demuxer takes
    // out: the segment's last bytes, not its first, meet the next one's.
    {"segment_of_a_timestamp_and_the_start_of_a_tag_header", "41004f0fec0942f27f23ef3338ec09000d0042f27f03ef1c0000ececececee"},
    {"segment_ending_in_the_start_of_a_tag_header_the_next_repeats",
     "0100010007d20681811081818181818181818181818181818181818181818108"},
    // A segment of nothing but a timestamp tag ends FFmpeg's read of its
    // probe short, not the probe: FFmpeg reads on into the next segment and
    // probes at its next size.
    {"timestamp_only_segments_before_the_first_audio", "d3d3d3d3d2d32dff2c0160ecec00ecec0c802b00000000ecececececec0c80c3"},
    {"timestamp_only_segments_then_a_byte_before_the_first_audio",
     "0100decececece4c7eff4c4c7eff0229080808080808080800193effff61c000"},
    // A plain stream whose 0xff and the byte after it, an ADTS sync, fall
    // either side of the end of a full read of the reference: the reference
    // gives the 0xff to the next read, as the player's reads keep syncs
    // whole, and FFmpeg reads the same frames from either.
    {"plain_stream_sync_at_the_end_of_a_full_read", "10009901000000f0ff00008d8d8d76728d8d8d8d8d8d4100000c"},
    // An MP3 stream whose last frame ends in "I": nothing follows a plain
    // stream's end to complete a header, so the frame goes whole.
    {"plain_stream_ending_in_the_letter_i", "100040200147470200bcbcbcbc4747474747"},
    // The same at a segment's end, where a frame's copies elsewhere in the
    // station are no frame taken away.
    {"segment_ending_in_the_letter_i_of_a_frame_sent_twice",
     "3b10cc00fffffffb478a20000000000000474747474700108a018a474eeaea8a"},
    // A first segment of "ID3", the next of a timestamp tag: at the start of
    // the stream FFmpeg reads a tag stating more than the station holds,
    // and then decodes what its last read left in its buffer. No
    // reference; the filter's audio is not compared with it.
    {"stream_starting_with_a_tag_header_across_segments", "91ff101010101010c4101010101010101010106d1010c4d22daea6a6a6a6a6a6a6a6490000ffffffff00a6a6a6a6a6"},
    {"stream_starting_with_a_tag_header_across_segments_of_timestamps",
     "0100082f959c9c959c01008100000001013b00636f9c90816300011cbd00818b00"},
    {"stream_starting_with_two_tag_headers_across_segments", "4100010977eff600017e000127fa174fb0b0b0004f4ffe174fb0b0b0fffce8"},
    // The same where the first segment's own tags, which the HLS demuxer
    // strips, come before that header.
    {"stream_starting_with_a_tag_header_after_the_first_segment_tags",
     "01004012200800ff9f60b000b00001ea802c4000ececec00ec00000000000000"},
    {"mp3_segments_starting_with_a_tag_header_across_segments",
     "030000006df6eefe556110ff01696d10015500000101646d1000556110010909"},
};

void PrintTo(const fuzz_finding& f, std::ostream* out) { *out << f.name; }

class id3_fuzz_findings : public ::testing::TestWithParam<fuzz_finding> {};

TEST_P(id3_fuzz_findings, let_no_tag_reach_ffmpeg_and_take_no_audio_away) {
    const auto station = testing::fuzz_station_from_hex(GetParam().input);
    ASSERT_TRUE(station) << "the ffmpeg command made no frames";
    const auto verdict = testing::judge_id3_filter(*station);
    EXPECT_TRUE(verdict.problems.empty()) << ::testing::PrintToString(verdict.problems);
}

INSTANTIATE_TEST_SUITE_P(fuzz_findings, id3_fuzz_findings, ::testing::ValuesIn(fuzz_findings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo::audio
