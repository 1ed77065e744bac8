/*
 * Tests the WHEP pieces from the outside: SDP offer parsing and answer text, RTP packetizing for
 * H.264 and AAC, timestamp and SSRC derivation, and the forwarders driven through the route
 * handlers. The WhepForwarder fixture runs an io_context on its own thread and calls handlers on
 * that loop through on_loop, blocking until they answer. Frames are published from the test thread
 * into the MediaChannel producer. Viewer binds a loopback UDP socket whose port goes into the
 * offer, so forwarded packets can be read back and decoded with header_of. wait_for polls the
 * producer's receiver count before frames are published and after forwarders are expected to end.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.hpp"
#include "whep/routes.hpp"
#include "whep/rtp.hpp"
#include "whep/sdp.hpp"

namespace velmora::whep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Turns the parsed viewer endpoint into "address:port" text so the table can compare plain
// strings; a failed parse gives nullopt.
std::optional<std::string> addr_text(std::string_view offer) {
  auto addr = parse_viewer_addr(offer);
  if (!addr) return std::nullopt;
  return platform::socket_address_text(*addr);
}

TEST(WhepSdp, ViewerAddressTable) {
  struct Case {
    std::string offer;
    std::optional<std::string> expected;
  };
  using namespace std::string_literals;  // for texts that hold a NUL
  const std::string video = "m=video 5004 RTP/AVP 96\n";
  // The first c= line and the first m=video line win wherever they sit. The port may carry a
  // leading + or zeros but must be one decimal value up to 65535. IPv6 is accepted only in
  // brackets after IP4. An extra space, a second CR, a slash suffix, a hostname or a NUL byte
  // rejects the offer. Blank runs between the m=video fields are allowed, but not between the c=
  // fields.
  const std::vector<Case> cases = {
      {"v=0\nc=IN IP4 192.0.2.10\n" + video, "192.0.2.10:5004"},
      {"v=0\r\nc=IN IP4 192.0.2.10\r\nm=video 5004 RTP/AVP 96\r\n", "192.0.2.10:5004"},
      {"c=IN IP4 192.0.2.10\nm=video 5004 RTP/AVP 96", "192.0.2.10:5004"},  // no final LF
      {"c=IN IP4 0.0.0.0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n", "0.0.0.0:9"},
      {"c=IN IP4 192.0.2.10/127\n" + video, std::nullopt},
      {"c=IN IP4 192.0.2.10 \n" + video, std::nullopt},
      {"c=IN IP4  192.0.2.10\n" + video, std::nullopt},
      {"c=IN IP4 192.0.2.10\r\r\n" + video, std::nullopt},  // only one CR belongs to the line end
      {"c=IN IP4 [2001:db8::1]\n" + video, "[2001:db8::1]:5004"},
      {"c=IN IP6 2001:db8::1\n" + video, std::nullopt},
      {"c=IN IP4 2001:db8::1\n" + video, std::nullopt},
      {"c=IN IP4 relay.example\n" + video, std::nullopt},
      {"c=IN IP4 127.0.0.1\0.evil.example\n"s + video, std::nullopt},
      {"c=IN IP4 127.0.0.1\0\n"s + video, std::nullopt},
      {"c=IN IP4 [::1\0junk]\n"s + video, std::nullopt},
      {"c=IN IP4 [::1]\0\n"s + video, std::nullopt},
      {"c=IN IP4 192.0.2.10\nm=video +5004 RTP/AVP 96\n", "192.0.2.10:5004"},
      {"c=IN IP4 192.0.2.10\nm=video 05004 RTP/AVP 96\n", "192.0.2.10:5004"},
      {"c=IN IP4 192.0.2.10\nm=video 0 RTP/AVP 96\n", "192.0.2.10:0"},
      {"c=IN IP4 192.0.2.10\nm=video 65535 RTP/AVP 96\n", "192.0.2.10:65535"},
      {"c=IN IP4 192.0.2.10\nm=video 5004/2 RTP/AVP 96\n" + video, std::nullopt},
      {"c=IN IP4 192.0.2.10\nm=video -1 RTP/AVP 96\n" + video, std::nullopt},
      {"c=IN IP4 192.0.2.10\nm=video + RTP/AVP 96\n" + video, std::nullopt},
      {"c=IN IP4 192.0.2.10\nm=video 70000 RTP/AVP 96\n" + video, std::nullopt},
      {"c=IN IP4 192.0.2.10\nm=video \n" + video, std::nullopt},
      {"c=IN IP4 192.0.2.10\nm=video   5004\t RTP/AVP\n", "192.0.2.10:5004"},
      {"c=IN IP4 192.0.2.10\nm=audio 5006 RTP/AVP 97\n", std::nullopt},
      {video + "m=audio 5006 RTP/AVP 97\nc=IN IP4 192.0.2.20\nc=IN IP4 192.0.2.30\n", "192.0.2.20:5004"},
      {"m=video 6000 RTP/AVP 96\nc=IN IP4 192.0.2.10\n" + video, "192.0.2.10:6000"},
      {"", std::nullopt},
      {"c=IN IP4 192.0.2.10\n", std::nullopt},
  };
  // The offer is printed on failure, since the expected value alone does not show which row broke.
  for (const auto& c : cases) EXPECT_EQ(addr_text(c.offer), c.expected) << c.offer;
}

TEST(WhepSdp, AnswerText) {
  // The ICE credentials come from the id text: the ufrag is its first eight characters and the pwd
  // the eight after the first hyphen, a hyphen included, here "4b5a-496".
  const auto id = *platform::parse_uuid("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  EXPECT_EQ(build_sdp_answer(id, 40000),
            "v=0\r\n"
            "o=velmora-relay 0 0 IN IP4 0.0.0.0\r\n"
            "s=Velmora WHEP Session\r\n"
            "t=0 0\r\n"
            "m=video 40000 UDP/TLS/RTP/SAVPF 96\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
            "a=recvonly\r\n"
            "a=mid:0\r\n"
            "a=ice-ufrag:0f1e2d3c\r\n"
            "a=ice-pwd:4b5a-496\r\n"
            "m=audio 40000 UDP/TLS/RTP/SAVPF 97\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=rtpmap:97 mpeg4-generic/44100/2\r\n"
            "a=recvonly\r\n"
            "a=mid:1\r\n");
  // Port 9, which the offer handler falls back to when it cannot read its local port, is written
  // like any other.
  EXPECT_NE(build_sdp_answer(id, 9).find("m=video 9 UDP"), std::string::npos);
}

struct RtpHeader {
  bool marker;
  int payload_type;
  std::uint16_t seq;
  std::uint32_t timestamp;
  std::uint32_t ssrc;
};

// Decodes the fixed 12-byte RTP header. The first byte must be 0x80: version 2, no padding,
// extension or CSRCs. The marker is the top bit of byte 1, the payload type is its low seven bits,
// and the fields are big-endian.
RtpHeader header_of(std::span<const std::uint8_t> packet) {
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{packet[at]} << 24 | std::uint32_t{packet[at + 1]} << 16 |
           std::uint32_t{packet[at + 2]} << 8 | packet[at + 3];
  };
  EXPECT_EQ(packet[0], 0x80);
  return {(packet[1] & 0x80) != 0, packet[1] & 0x7F, static_cast<std::uint16_t>(packet[2] << 8 | packet[3]),
          be32(4), be32(8)};
}

// Fills `size` bytes with a repeating i*7+3 pattern, so lost or reordered bytes show up in a
// rebuilt copy, then sets the first byte to `header`; size 0 gives an empty unit.
Bytes nal_unit(std::size_t size, std::uint8_t header = 0x65) {
  Bytes nal(size);
  for (std::size_t i = 0; i < size; ++i) nal[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (size > 0) nal[0] = header;
  return nal;
}

TEST(WhepRtp, H264PacketSizesAroundTheSingleNalLimit) {
  struct Case {
    std::size_t nal_size;
    std::vector<std::size_t> packet_sizes;
  };
  // Each packet is a 12-byte header plus payload, so up to 1200 payload bytes fit in one packet.
  // Above that, the NAL header byte is dropped and the rest is cut into 1198-byte chunks behind
  // two FU bytes. For 1201 the rest is 1200, giving 12+2+1198 = 1212 and 12+2+2 = 16. For 5000 the
  // rest of 4999 is four full chunks plus 207 bytes, so the last packet is 221.
  const std::vector<Case> cases = {
      {0, {12}},
      {1, {13}},
      {1199, {1211}},
      {1200, {1212}},
      {1201, {1212, 16}},
      {2397, {1212, 1212}},
      {2398, {1212, 1212, 15}},
      {5000, {1212, 1212, 1212, 1212, 221}},
  };
  for (const auto& c : cases) {
    std::uint16_t seq = 100;
    const auto packets = packetize_h264(nal_unit(c.nal_size), seq, 0x01020304, 0xA1B2C3D4);
    std::vector<std::size_t> sizes;
    Bytes rebuilt;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto packet = packets[i];
      sizes.push_back(packet.size());
      const auto h = header_of(packet);
      EXPECT_EQ(h.payload_type, 96);
      EXPECT_EQ(h.seq, 100 + i);
      EXPECT_EQ(h.timestamp, 0x01020304u);
      EXPECT_EQ(h.ssrc, 0xA1B2C3D4u);
      // Only the last fragment of a fragmented unit carries the marker; a unit sent whole never
      // does.
      const bool fragmented = c.nal_size > 1200;
      EXPECT_EQ(h.marker, fragmented && i + 1 == packets.size()) << c.nal_size << " packet " << i;
      if (fragmented) {
        // The first fragment also restores the NAL header: F and NRI come from the FU indicator,
        // the type from the FU header.
        if (i == 0) rebuilt.push_back(static_cast<std::uint8_t>((packet[12] & 0xE0) | (packet[13] & 0x1F)));
        rebuilt.insert(rebuilt.end(), packet.begin() + 14, packet.end());
      } else {
        rebuilt.insert(rebuilt.end(), packet.begin() + 12, packet.end());
      }
    }
    EXPECT_EQ(sizes, c.packet_sizes) << c.nal_size;
    // seq is advanced in place, by one per packet.
    EXPECT_EQ(seq, 100 + packets.size());
    EXPECT_EQ(rebuilt, nal_unit(c.nal_size)) << c.nal_size;  // the F bit of 0x65 is 0, so it survives
  }
}

TEST(WhepRtp, FuIndicatorAndHeaders) {
  struct Case {
    std::uint8_t nal_header;
    std::uint8_t indicator;
    std::vector<std::uint8_t> fu_headers;
  };
  // The indicator keeps the header's NRI bits, drops F and sets type 28, so 0x65 gives 0x60|0x1C =
  // 0x7C, and so does 0xE5. A 3000-byte unit needs three fragments. Their FU headers carry the
  // original type, with S (0x80) on the first and E (0x40) on the last, so type 5 gives 0x85,
  // 0x05, 0x45.
  const std::vector<Case> cases = {
      {0x65, 0x7C, {0x85, 0x05, 0x45}},
      {0xE5, 0x7C, {0x85, 0x05, 0x45}},  // F bit cleared
      {0x41, 0x5C, {0x81, 0x01, 0x41}},
      {0x01, 0x1C, {0x81, 0x01, 0x41}},
  };
  for (const auto& c : cases) {
    std::uint16_t seq = 0;
    const auto packets = packetize_h264(nal_unit(3000, c.nal_header), seq, 0, 0);
    ASSERT_EQ(packets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(packets[i][12], c.indicator) << int(c.nal_header);
      EXPECT_EQ(packets[i][13], c.fu_headers[i]) << int(c.nal_header) << " fragment " << i;
    }
  }
}

TEST(WhepRtp, SequenceNumbersWrap) {
  // The counter is a uint16, so after 65535 the numbering restarts at 0, and the value left behind
  // is the one after the last packet.
  std::uint16_t seq = 65534;
  const auto packets = packetize_h264(nal_unit(3000), seq, 0, 0);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(header_of(packets[0]).seq, 65534);
  EXPECT_EQ(header_of(packets[1]).seq, 65535);
  EXPECT_EQ(header_of(packets[2]).seq, 0);
  EXPECT_EQ(seq, 1);
}

TEST(WhepRtp, AacPacketOfAnAccessUnit) {
  const Bytes unit = nal_unit(300, 0x21);
  std::uint16_t seq = 65535;
  const auto packets = packetize_aac(unit, seq, 44100, 0xA1B2C3D5);
  ASSERT_EQ(packets.size(), 1u);
  const auto packet = packets[0];
  // 12 header bytes, 4 bytes of AU header section and the 300-byte unit.
  ASSERT_EQ(packet.size(), 316u);
  const auto h = header_of(packet);
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payload_type, 97);
  EXPECT_EQ(h.seq, 65535);
  EXPECT_EQ(h.timestamp, 44100u);
  EXPECT_EQ(h.ssrc, 0xA1B2C3D5u);
  // The section holds its own length in bits (0x0010) and then one AU header, the size shifted
  // left by three: 300 << 3 = 2400 = 0x0960.
  EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 16), (Bytes{0x00, 0x10, 0x09, 0x60}));
  EXPECT_EQ(Bytes(packet.begin() + 16, packet.end()), unit);
  EXPECT_EQ(seq, 0);
}

TEST(WhepRtp, AacUnitsThatDoNotFitAuSizeAreDropped) {
  std::uint16_t seq = 7;
  // 8191 << 3 = 0xFFF8 still fits the 16-bit AU header. 8192 would need a 17th bit, so that unit
  // yields no packet and uses no sequence number, which leaves seq at 8.
  const auto largest = packetize_aac(Bytes(8191), seq, 0, 0);
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0][14], 0xFF);
  EXPECT_EQ(largest[0][15], 0xF8);
  EXPECT_EQ(packetize_aac(Bytes(8192), seq, 0, 0).size(), 0u);
  EXPECT_EQ(seq, 8);
}

TEST(WhepRtp, TimestampsSaturate) {
  EXPECT_EQ(rtp_timestamp(0.0, 90000), 0u);
  EXPECT_EQ(rtp_timestamp(1.5, 90000), 135000u);
  EXPECT_EQ(rtp_timestamp(1.0 / 44100 * 0.99, 44100), 0u);  // cut toward zero
  // At 90 kHz, 47721 s is 4294890000 ticks, still below 2^32 - 1. 47722 s is 4294980000, which is
  // clamped to 4294967295 rather than wrapped.
  EXPECT_EQ(rtp_timestamp(47721.0, 90000), 4294890000u);
  EXPECT_EQ(rtp_timestamp(47722.0, 90000), 4294967295u);
  EXPECT_EQ(rtp_timestamp(1e12, 44100), 4294967295u);
}

TEST(WhepRtp, SsrcIsTheIdsLastFourBytes) {
  const auto id = *platform::parse_uuid("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  // The SSRC is bytes 12 to 15 of the id read big-endian, the text's last eight hex digits.
  EXPECT_EQ(session_ssrc(id), 0xC3D2E1F0u);
}

// ---- the forwarder, through the routes ----

// A local UDP port standing in for a viewer.
struct Viewer {
  Viewer() {
    // Binds to loopback with port 0 so the system picks a free port, which getsockname then reads
    // back for the offer.
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    port = ntohs(local.sin_port);
  }
  ~Viewer() { ::close(fd); }
  std::string offer() const {
    return "c=IN IP4 127.0.0.1\r\nm=video " + std::to_string(port) + " RTP/AVP 96\r\n";
  }
  // Packets arriving within `wait`.
  std::vector<Bytes> receive(std::chrono::milliseconds wait) const {
    // poll waits `wait` for the first packet and then only 200 ms after each one, so the loop ends
    // once the sender has been quiet that long; a failed recv leaves an empty packet.
    std::vector<Bytes> packets;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      Bytes packet(2048);
      const auto n = ::recv(fd, packet.data(), packet.size(), 0);
      packet.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      packets.push_back(std::move(packet));
      wait = 200ms;
    }
    return packets;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

class WhepForwarder : public ::testing::Test {
 protected:
  WhepForwarder() {
    // The state allows at most three sessions. The work guard keeps run() on the separate thread
    // from returning while nothing is queued.
    std::tie(state, producer) = new_whep_state(3);
    thread = std::thread([this] { context.run(); });
  }
  ~WhepForwarder() override {
    // The guard is dropped and the context stopped before the join; otherwise run() would not
    // return and join would block.
    work.reset();
    context.stop();
    thread.join();
  }

  // Runs a handler on the forwarders' loop, as the HTTP server would.
  template <typename F>
  platform::http::Response on_loop(F handler) {
    // Posts the handler to the loop and blocks on the future. This keeps the captured references
    // valid until the handler has run, and the handler then runs on the loop the forwarders use.
    std::promise<platform::http::Response> done;
    asio::post(context, [&] { done.set_value(handler()); });
    return done.get_future().get();
  }
  std::string offer(const std::string& sdp) {
    auto response = on_loop([&] { return handle_whep_offer(*state, context.get_executor(), sdp); });
    EXPECT_EQ(response.result_int(), 201);
    // Location is "/whep/<id>", so substr(6) keeps just the id.
    return std::string(response[boost::beast::http::field::location]).substr(6);
  }
  void publish(std::size_t size, bool video) {
    producer.send(MediaFrame{std::make_shared<const Bytes>(nal_unit(size)), video});
  }
  std::uint64_t packets_sent(const std::string& id) {
    // Read under the session map's mutex, because the forwarder updates the counter under that
    // lock; at() throws if the session was removed.
    std::lock_guard lock(state->session_map->mutex);
    return state->session_map->map.at(*platform::parse_uuid(id)).rtp_packets_sent;
  }
  bool wait_for(auto predicate) {
    // Polls every 10 ms for up to 20 s, for changes made on the loop thread.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
      if (predicate()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  std::shared_ptr<WhepState> state;
  MediaChannel producer{1};
};

TEST_F(WhepForwarder, SendsVideoAndAudioToTheViewer) {
  Viewer viewer;
  const auto id = offer(viewer.offer());
  ASSERT_TRUE(wait_for([&] { return producer.receiver_count() == 1; }));
  // The 2000-byte video frame needs two packets, the 300-byte audio frame one and the 100-byte
  // video frame one, four in all.
  publish(2000, true);
  publish(300, false);
  publish(100, true);
  const auto packets = viewer.receive(5s);
  ASSERT_EQ(packets.size(), 4u);
  const auto ssrc = session_ssrc(*platform::parse_uuid(id));
  std::vector<std::pair<int, std::uint16_t>> streams;
  for (const auto& p : packets) {
    const auto h = header_of(p);
    streams.emplace_back(h.payload_type, h.seq);
    // Audio uses the session SSRC with its low bit flipped.
    EXPECT_EQ(h.ssrc, h.payload_type == 96 ? ssrc : ssrc ^ 1);
  }
  // Video and audio count their sequence numbers apart, both from 0.
  EXPECT_EQ(streams, (std::vector<std::pair<int, std::uint16_t>>{{96, 0}, {96, 1}, {97, 0}, {96, 2}}));
  EXPECT_EQ(packets_sent(id), 4u);
}

TEST_F(WhepForwarder, SkipsFramesUntilAViewerIsSetThenFollowsIt) {
  Viewer viewer;
  // An offer with no c= or m=video line creates a session without a viewer address.
  const auto id = offer("v=0\r\n");
  ASSERT_TRUE(wait_for([&] { return producer.receiver_count() == 1; }));
  publish(100, true);
  EXPECT_TRUE(viewer.receive(300ms).empty());
  EXPECT_EQ(packets_sent(id), 0u);
  // The update answers 204, and from then on the forwarder sends to the new address.
  EXPECT_EQ(on_loop([&] { return update_whep_viewer(*state, id, viewer.offer()); }).result_int(), 204);
  publish(100, true);
  const auto packets = viewer.receive(5s);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(header_of(packets[0]).seq, 0);  // the skipped frame moved nothing
}

TEST_F(WhepForwarder, DeleteEndsTheForwarderAtOnceAndOthersGoOn) {
  Viewer first, second;
  const auto gone = offer(first.offer());
  offer(second.offer());
  ASSERT_TRUE(wait_for([&] { return producer.receiver_count() == 2; }));
  // Closing notifies the session's Wake, so its forwarder ends and the receiver count drops.
  EXPECT_EQ(on_loop([&] { return close_whep_session(*state, gone); }).result_int(), 200);
  // Without any frame published.
  ASSERT_TRUE(wait_for([&] { return producer.receiver_count() == 1; }));
  publish(100, true);
  EXPECT_EQ(second.receive(5s).size(), 1u);
  EXPECT_TRUE(first.receive(200ms).empty());
}

TEST_F(WhepForwarder, SessionBoundRefusesAndFreesOnDelete) {
  std::vector<std::string> ids;
  // Three offers fill the limit; the fourth is refused with 503.
  for (int i = 0; i < 3; ++i) ids.push_back(offer("v=0\r\n"));
  auto refused = on_loop([&] { return handle_whep_offer(*state, context.get_executor(), "v=0\r\n"); });
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused.body(), "too many WHEP sessions");
  ASSERT_TRUE(wait_for([&] { return producer.receiver_count() == 3; }));
  EXPECT_EQ(on_loop([&] { return close_whep_session(*state, ids[0]); }).result_int(), 200);
  // After one delete, a new offer gets 201 again, which offer() checks.
  offer("v=0\r\n");
}

TEST_F(WhepForwarder, LaggedForwarderEndsAndLeavesItsSession) {
  Viewer viewer;
  const auto id = offer("v=0\r\n");
  ASSERT_TRUE(wait_for([&] { return producer.receiver_count() == 1; }));
  // Published while the forwarder's loop is held up: more than the channel keeps.
  std::promise<void> release;
  // Blocks the loop thread until `release` is set, so the forwarder cannot receive while 300
  // frames pile up.
  asio::post(context, [f = release.get_future().share()] { f.wait(); });
  for (int i = 0; i < 300; ++i) publish(10, true);
  release.set_value();
  ASSERT_TRUE(wait_for([&] { return producer.receiver_count() == 0; }));
  // A forwarder that ends on lag leaves its entry in the map, so the session is still listed.
  EXPECT_EQ(list_whep_sessions(*state).body().find(id) != std::string::npos, true);
}

}  // namespace
}  // namespace velmora::whep
