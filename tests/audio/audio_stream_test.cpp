// Network streams from a radio-like server on loopback: status lines, ICY
// titles, Ogg comments, stalls, drops, every way of failing to open, and
// bodies that name files for the demuxer to open.
#include "../core/temp_folder.h"
#include "audio/audio.h"
#include "fixtures.h"
#include "hostile_stations.h"
#include "loopback_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;
using namespace std::chrono_literals;

// The tests rely on the base fixture for an open device: several play channels without opening
// one, and one test frees it to see what then fails.
class streams : public no_sound_streams {};

// Folds "no tags of this kind" and "an empty list" into nullopt, so a poll that compares the
// result with a string simply stays false until the tag has arrived.
std::optional<std::string> first_tag(handle h, tag_kind kind) {
    auto tags = get_tags(h, kind);
    if (!tags || tags->empty()) return std::nullopt;
    return tags->front();
}

TEST_F(streams, icy_status_line_gives_icy_tags_and_changing_titles) {
    stream_options opt;
    opt.status_line = "ICY 200 OK";
    opt.headers = {{"icy-name", "Loopback FM"}, {"icy-br", "128"}};
    // A title block follows each 8192 audio bytes, so blocks 0, 1 and 2 come after 8192, 16384 and
    // 24576 bytes. The first two carry the first title, later ones the second.
    opt.metaint = 8192;
    opt.title = [](std::size_t n) { return n < 2 ? "Artist - First" : "Artist - Second"; };
    // The first 16000 bytes go out at once and the rest at 16000 bytes a second, which puts block
    // 2 about half a second after the start. Unpaced, the second title could replace the first
    // before the poll below sees it.
    opt.burst = 16000;
    opt.bytes_per_second = 16000;
    opt.hold_open = true;
    stream_server server(mp3_tone(4), opt);

    url_stream stream(server.url());
    // With playable_frees_source, freeing the channel also frees the stream it reads from, so the
    // free_stream(ch) at the end releases both.
    const handle ch = make_playable(stream.handle(), playable_frees_source);
    ASSERT_NE(ch, no_handle);
    ASSERT_TRUE(channel_play(ch));

    const auto icy = get_tags(stream.handle(), tag_kind::icy);
    ASSERT_TRUE(icy.has_value());
    // Three is the least there can be: the status line itself and the two headers set above.
    ASSERT_GE(icy->size(), 3u);
    EXPECT_EQ((*icy)[0], "ICY 200 OK");
    EXPECT_NE(std::find(icy->begin(), icy->end(), "icy-name: Loopback FM"), icy->end());

    EXPECT_TRUE(wait_until([&] { return first_tag(stream.handle(), tag_kind::meta) == "StreamTitle='Artist - First';"; }));
    EXPECT_TRUE(wait_until([&] { return first_tag(stream.handle(), tag_kind::meta) == "StreamTitle='Artist - Second';"; }));
    // The playable channel answers for its source.
    EXPECT_EQ(first_tag(ch, tag_kind::meta), "StreamTitle='Artist - Second';");
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::playing; }));
    EXPECT_FALSE(get_tags(ch, tag_kind::ogg).has_value());
    EXPECT_TRUE(free_stream(ch));
}

TEST_F(streams, http_status_line_has_no_icy_tags_and_no_meta_without_metaint) {
    stream_options opt;
    // The icy-name header is sent on purpose: it shows that the status line decides whether there
    // are ICY tags, not the presence of such a header.
    opt.headers = {{"icy-name", "Not ICY"}};
    opt.hold_open = true;
    stream_server server(mp3_tone(4), opt);
    url_stream stream(server.url());
    EXPECT_FALSE(get_tags(stream.handle(), tag_kind::icy).has_value());
    // Tags that do not exist give nullopt without setting an error, so callers cannot use
    // last_error() to tell that case from success.
    EXPECT_EQ(last_error(), error_code::ok);
    EXPECT_FALSE(get_tags(stream.handle(), tag_kind::meta).has_value());
    channel_info info;
    ASSERT_TRUE(get_channel_info(stream.handle(), info));
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.channels, 2);
}

TEST_F(streams, chained_ogg_updates_its_comments) {
    // The decoder runs up to two seconds ahead of what is heard: the first
    // song is long enough for its comments to be seen before the second's.
    const std::string first = ogg_tone("First Song", 5, 100);
    // The serials 100 and 200 differ because the links of a chained Ogg stream need distinct
    // serial numbers. The two files are then simply joined end to end.
    const std::string second = ogg_tone("Second Song", 2, 200);
    // An empty string is how the encoder helper reports failure. Going on would only test a server
    // with half a body.
    ASSERT_FALSE(first.empty());
    stream_options opt;
    opt.content_type = "application/ogg";
    opt.hold_open = true;
    stream_server server(first + second, opt);
    url_stream stream(server.url());
    const handle ch = make_playable(stream.handle(), playable_frees_source);
    ASSERT_TRUE(channel_play(ch));
    // Searches the whole list, since the encoder may write comments of its own and the title need
    // not come first.
    auto has = [&](const std::string& entry) {
        auto tags = get_tags(ch, tag_kind::ogg);
        return tags && std::find(tags->begin(), tags->end(), entry) != tags->end();
    };
    EXPECT_TRUE(wait_until([&] { return has("TITLE=First Song"); }));
    EXPECT_TRUE(wait_until([&] { return has("TITLE=Second Song"); }));
    // The second song's comments must replace the first's, not be added to them.
    EXPECT_FALSE(has("TITLE=First Song"));
}

TEST_F(streams, pause_stalls_and_data_plays_again) {
    stream_options opt;
    opt.pause_at = 16000;  // about one second of 128 kbit/s audio
    opt.hold_open = true;
    stream_server server(mp3_tone(4), opt);
    url_stream stream(server.url());
    const handle ch = make_playable(stream.handle(), playable_frees_source);
    ASSERT_TRUE(channel_play(ch));
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::playing; }));
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stalled; }));
    // Taken while the channel is stalled, so a later position beyond it proves that newly arrived
    // data was heard and not just that the state changed.
    const auto stalled_at = channel_position(ch);
    // Until this call the server's handler waits at the pause without sending, so the order
    // matters: stall first, then resume.
    server.resume();
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::playing; }));
    EXPECT_TRUE(wait_until([&] { return channel_position(ch) > stalled_at; }));
}

TEST_F(streams, closed_connection_plays_out_then_stops) {
    // Half a second of audio, then the server closes the connection.
    stream_server server(mp3_tone(4).substr(0, 8000), stream_options{});
    url_stream stream(server.url());
    const handle ch = make_playable(stream.handle(), playable_frees_source);
    ASSERT_TRUE(channel_play(ch));
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }));
    // The stream carries 16000 bytes a second, so 8000 bytes last half a second. At a sample rate
    // of 44100 the expected position is 22050, and the check accepts 2304 either way.
    channel_info info;
    ASSERT_TRUE(get_channel_info(ch, info));
    // Everything that came was played (within one MP3 frame of 1152 samples).
    EXPECT_NEAR(static_cast<double>(channel_position(ch)), 8000.0 / 16000 * info.sample_rate, 2 * 1152);
}

TEST_F(streams, paused_channel_reads_paused_and_resumes) {
    stream_options opt;
    opt.hold_open = true;
    stream_server server(mp3_tone(4), opt);
    url_stream stream(server.url());
    const handle ch = make_playable(stream.handle(), playable_frees_source);
    EXPECT_EQ(channel_activity(ch), channel_state::stopped);  // not started yet
    ASSERT_TRUE(channel_play(ch));
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::playing; }));
    // The paused state is checked without waiting and so must show as soon as the call returns.
    // Playing is polled for, because it may take a moment to begin.
    ASSERT_TRUE(channel_pause(ch));
    EXPECT_EQ(channel_activity(ch), channel_state::paused);
    ASSERT_TRUE(channel_play(ch));
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::playing; }));
}

struct open_failure {
    const char* name;
    std::function<std::string(stream_server&)> url;
    error_code code;
};

TEST_F(streams, header_line_over_the_limit_is_named_as_such) {
    // libcurl refuses header lines above 100 KiB; that is no lack of memory.
    stream_options opt;
    // 200 KiB is twice the limit, so the line is refused whatever the few bytes of its name and
    // line ending add.
    opt.headers = {{"X-Long", std::string(200 * 1024, 'a')}};
    stream_server server(mp3_tone(4), opt);
    try {
        url_stream s(server.url());
        ADD_FAILURE() << "opened";
    } catch (const error& e) {
        // The text is the numeric error code, a comma and the description, the same form the next
        // test puts together from code() and description().
        EXPECT_EQ(std::string(e.what()), "18, a header line of the reply is too long");
    }
}

TEST_F(streams, failures_to_open_raise_the_kit_error) {
    stream_options not_found;
    not_found.status_line = "HTTP/1.0 404 Not Found";
    stream_server missing("gone", not_found);
    stream_options html;
    html.content_type = "text/html";
    stream_server page(std::string(20000, 'x') + "<html></html>", html);
    stream_options redirect;
    redirect.status_line = "HTTP/1.0 302 Found";
    // A redirect must not lead from the network to a local file. It has to fail with bad_url, just
    // as the same address does when given directly in the table below.
    redirect.headers = {{"Location", "file:///etc/passwd"}};
    stream_server to_file("", redirect);
    stream_options icy_error;
    icy_error.status_line = "ICY 401 Service Unavailable";
    stream_server icy_busy("", icy_error);

    const int port = testing::free_port();  // nobody listens there
    const std::vector<std::pair<std::string, error_code>> cases = {
        {missing.url(), error_code::http_status},
        {page.url(), error_code::bad_format},
        {to_file.url(), error_code::bad_url},
        {"http://127.0.0.1:" + std::to_string(port) + "/", error_code::connect_failed},
        {"file:///etc/passwd", error_code::bad_url},
        {"ftp://127.0.0.1/x.mp3", error_code::bad_url},
        {"/etc/passwd", error_code::bad_url},
        {"", error_code::bad_url},
        {"HTTPS://[::1", error_code::bad_url},
    };
    // Each case must throw from the constructor. ADD_FAILURE does not leave the loop, so one
    // address that opens by mistake does not hide the results of the rest.
    for (const auto& [url, code] : cases) {
        SCOPED_TRACE(url);
        try {
            url_stream s(url);
            ADD_FAILURE() << "opened";
        } catch (const error& e) {
            EXPECT_EQ(e.code(), code) << e.what();
            EXPECT_EQ(std::string(e.what()), std::to_string(static_cast<int>(code)) + ", " + e.description());
        }
    }
    // An ICY error status is no stream either.
    EXPECT_EQ(open_url(icy_busy.url(), open_decode_only), no_handle);
}

TEST_F(streams, a_body_naming_a_file_in_the_working_folder_opens_nothing) {
    // An ffconcat script for a body, naming a media file beside the player:
    // the file is never opened, nothing else is fetched or listened on, and
    // the station does not open.
    testing::temp_working_folder folder;
    // Written before the watch below starts, so the test's own opening of the file is not counted
    // as one by the player.
    std::ofstream("tone.mp3", std::ios::binary) << mp3_tone(4);
    testing::hostile_stations stations;
    // The station server already exists at this point, so its own port belongs to the known ones.
    // What new_ports() reports later was opened after this line.
    const auto known = testing::reachable_ports(::getpid());
    testing::reach_watch watch(::getpid(), known, "tone.mp3");
    EXPECT_EQ(open_url(stations.url("/station"), open_decode_only), no_handle);
    EXPECT_EQ(last_error(), error_code::bad_format);
    EXPECT_EQ(watch.file_opens(), 0);
    EXPECT_EQ(watch.new_ports(), std::set<std::string>{});
    // Exactly one request: the body was fetched, so the refusal comes from its content, and it was
    // not asked for a second time.
    EXPECT_EQ(stations.requests_of("/station"), 1);
    EXPECT_EQ(stations.foreign_requests({our_user_agent}), std::vector<std::string>{});
}

TEST_F(streams, silent_server_times_out_within_the_bound) {
    // Takes the request and never writes a byte. It polls stopping() so that the server can still
    // be shut down when the test ends.
    testing::loopback_server silent([](const testing::http_request&, testing::http_connection& conn) {
        while (!conn.stopping()) std::this_thread::sleep_for(10ms);
    });
    set_network_timeout(1s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open_url(silent.url("/"), open_decode_only), no_handle);
    EXPECT_EQ(last_error(), error_code::timed_out);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the open really waited for the 1 s time-out and did not fail at
    // once for another reason; 100 ms are left for timer tolerance. The upper bound leaves room
    // for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);
}

// A server that sends `head` and then one `drip` every 300 ms, for at most
// 30 s: every byte comes well inside the network time-out, yet the stream
// never gets anywhere.
testing::loopback_server::handler dripping(std::string head, std::string drip) {
    // Both strings are captured by value, because the handler runs long after this function and
    // its parameters are gone.
    return [head, drip](const testing::http_request&, testing::http_connection& conn) {
        if (!conn.write(head)) return;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!conn.stopping() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(300ms);
            // A failed write means the client has gone, so the handler ends early instead of
            // dripping for the full 30 s.
            if (!conn.write(drip)) return;
        }
    };
}

TEST_F(streams, opening_is_bounded_in_total_whatever_the_server_sends) {
    struct drip_case {
        const char* what;
        std::string head;
        std::string drip;
    };
    // The first case never sends the blank line that ends the headers. The second gets past them
    // but then delivers bytes in which no audio can be found, so format detection is what has to
    // give up.
    const drip_case cases[] = {
        {"header lines one by one", "HTTP/1.0 200 OK\r\n", "X-Filler: more\r\n"},
        {"garbage after the headers", "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n", "\x13\x37"},
    };
    // Bytes arrive every 300 ms, so a 2 s limit on silence would never be reached and the open
    // could last the full 30 s. Only a limit on the whole open ends it near 2 s.
    set_network_timeout(2s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::loopback_server server(dripping(c.head, c.drip));
        const auto start = std::chrono::steady_clock::now();
        try {
            url_stream s(server.url("/"));
            ADD_FAILURE() << "opened";
        } catch (const error& e) {
            EXPECT_EQ(e.code(), error_code::timed_out) << e.what();
            EXPECT_EQ(std::string(e.what()), "9, the server did not answer in time");
        }
        // The time-out counts from the start of the open, not from the last byte.
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 6s) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

TEST_F(streams, an_open_in_progress_is_cancelled_from_another_thread) {
    testing::loopback_server server(dripping("HTTP/1.0 200 OK\r\n", "X-Filler: more\r\n"));
    open_cancel cancel;
    std::thread canceller([&] {
        // Waits until the server has the request, so the cancel meets an open that is under way
        // and not one that has yet to start. The extra 200 ms let the client begin reading the
        // dripped headers.
        wait_until([&] { return server.request_count() > 0; });
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open_url(server.url("/"), open_decode_only, &cancel), no_handle);
    EXPECT_EQ(last_error(), error_code::cancelled);
    // Well below the 30 s for which the server would go on dripping, so the open cannot have ended
    // because the server gave up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Joined before the token is used again below. A std::thread destroyed while still joinable
    // would end the program.
    canceller.join();

    // A token that is already cancelled stops an open before it starts.
    stream_options opt;
    opt.hold_open = true;
    // This server sends a playable stream, so the refusal can only come from the used token, which
    // stays cancelled. Opening the same address with a fresh token confirms it.
    stream_server good(mp3_tone(4), opt);
    EXPECT_EQ(open_url(good.url(), open_decode_only, &cancel), no_handle);
    EXPECT_EQ(last_error(), error_code::cancelled);
    open_cancel fresh;
    url_stream opened(good.url(), open_decode_only, &fresh);
    EXPECT_NE(opened.handle(), no_handle);
}

TEST_F(streams, stream_going_silent_ends_after_the_time_out) {
    stream_options opt;
    // After 16000 bytes the server falls silent but keeps the connection open, and nothing here
    // resumes it. The channel therefore goes on to stopped through the 1 s network time-out, not
    // through a closed connection.
    opt.pause_at = 16000;
    stream_server server(mp3_tone(4), opt);
    set_network_timeout(1s);
    url_stream stream(server.url());
    const handle ch = make_playable(stream.handle(), playable_frees_source);
    ASSERT_TRUE(channel_play(ch));
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }));
}

TEST_F(streams, free_returns_quickly_while_a_read_blocks) {
    stream_options opt;
    opt.pause_at = 16000;
    stream_server server(mp3_tone(4), opt);
    url_stream stream(server.url());
    const handle ch = make_playable(stream.handle(), playable_frees_source);
    ASSERT_TRUE(channel_play(ch));
    // Both conditions are needed: paused() says the server has stopped sending, and stalled says
    // the audio received so far is used up. Together they mean the reader is waiting for data when
    // the free comes.
    ASSERT_TRUE(wait_until([&] { return server.paused() && channel_activity(ch) == channel_state::stalled; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(free_stream(ch));
    // Generous for a loaded machine; the design target is 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Gone with its source; the kit object's release finds nothing to do.
    EXPECT_EQ(channel_activity(ch), channel_state::stopped);
    EXPECT_EQ(last_error(), error_code::bad_handle);
    EXPECT_FALSE(free_stream(stream.handle()));
    stream.free();
}

TEST_F(streams, handles_are_never_reused_and_stale_ones_fail) {
    stream_options opt;
    opt.hold_open = true;
    stream_server server(mp3_tone(4), opt);
    // Collects the handles of all three rounds. Each round frees its stream, channel and effect
    // before the next begins, which is when a reused number would show up. Streams, channels and
    // effects must not share numbers either.
    std::vector<handle> seen;
    for (int i = 0; i < 3; ++i) {
        url_stream stream(server.url());
        const handle ch = make_playable(stream.handle(), 0);
        const handle fx = add_effect(ch, effect_type::gain, 1);
        for (handle h : {stream.handle(), ch, fx}) {
            EXPECT_EQ(std::find(seen.begin(), seen.end(), h), seen.end());
            seen.push_back(h);
        }
        // Without playable_frees_source the source outlives the channel.
        EXPECT_TRUE(free_stream(ch));
        channel_info info;
        EXPECT_TRUE(get_channel_info(stream.handle(), info));
        // The effect went away with its channel, so its handle is stale although the source stream
        // is still alive.
        EXPECT_FALSE(set_effect_params(fx, gain_params{}));
        EXPECT_EQ(last_error(), error_code::bad_handle);
    }
}

TEST_F(streams, decoding_source_cannot_play_and_feeds_one_channel) {
    stream_options opt;
    opt.hold_open = true;
    stream_server server(mp3_tone(4), opt);
    url_stream stream(server.url());
    EXPECT_FALSE(channel_play(stream.handle()));
    EXPECT_EQ(last_error(), error_code::decode_only);
    const handle ch = make_playable(stream.handle(), playable_frees_source);
    ASSERT_NE(ch, no_handle);
    // The source already feeds ch, and a second channel would compete for the same decoded data,
    // so the call is refused.
    EXPECT_EQ(make_playable(stream.handle(), 0), no_handle);
    EXPECT_EQ(last_error(), error_code::bad_parameter);
    // Without a device nothing can be made playable.
    ASSERT_TRUE(free_device());
    EXPECT_EQ(channel_activity(ch), channel_state::stopped);  // freed with the device
    EXPECT_EQ(last_error(), error_code::bad_handle);
    // Flags of 0 ask for a stream that plays directly, which needs a device. The server is still
    // up, so the missing device is the reason for the failure.
    EXPECT_EQ(open_url(server.url(), 0), no_handle);
    EXPECT_EQ(last_error(), error_code::no_device);
}

TEST_F(streams, playable_open_plays_directly) {
    stream_options opt;
    opt.hold_open = true;
    stream_server server(mp3_tone(4), opt);
    // Passing 0 replaces the default flags, under which the stream is for decoding only and
    // channel_play refuses it. Here the stream's own handle plays without make_playable.
    url_stream stream(server.url(), 0);
    ASSERT_TRUE(channel_play(stream.handle()));
    EXPECT_TRUE(wait_until([&] { return channel_position(stream.handle()) > 0; }));
}

TEST_F(streams, last_error_is_kept_per_thread) {
    EXPECT_FALSE(free_stream(12345678));
    EXPECT_EQ(last_error(), error_code::bad_handle);
    // The new thread must start with ok although this one has just failed. It then causes an error
    // of its own, and the check after the join shows that this did not overwrite the first
    // thread's bad_handle.
    std::thread([] {
        EXPECT_EQ(last_error(), error_code::ok);
        EXPECT_FALSE(open_device(1000));
        EXPECT_NE(last_error(), error_code::bad_handle);
    }).join();
    EXPECT_EQ(last_error(), error_code::bad_handle);
}

}  // namespace
}  // namespace zelvo::audio
