/*
 * Opens one WebSocket per member, then receives on all of them from a single thread. The
 * constructor connects each socket and hands it to epoll; from there `run` waits, `serve` reads
 * and cuts the bytes into frames, and `answer` replies and keeps score in `tally_`. `mutex_`
 * guards that score, which `tally` copies for other threads.
 */
#include "bench/swarm.h"

#include <array>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "foundation/text.h"

namespace parlivox::bench {
namespace {

constexpr char kFinalTextFrame = '\x81';
constexpr size_t kLongFrame = 126;  // as a length: two more bytes hold the real one
constexpr size_t kMasked = 0x80;

struct Body {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(Body, (), (text))

struct Payload {
  int64_t seq = 0;
  Body body;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (seq, body))

struct Frame {
  int64_t id = 0;
  std::string type;
  Payload data;
};
BOOST_DESCRIBE_STRUCT(Frame, (), (id, type, data))

// Short, and masked with zeros. A socket that has ended is noticed by its reader.
void sendFrame(const Descriptor& socket, const json::Raw& message) {
  // The length must stay below 126 to fit its byte: 15 bytes of text give 0x80 | 15 = 0x8F.
  // Masking is an XOR, so a key of four zero bytes leaves the text as it is.
  const std::string frame =
      concat(kFinalTextFrame, static_cast<char>(kMasked | message.text.size()), std::string(4, '\0'), message.text);
  ::send(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
}

// Cuts the first whole frame off the front of `received`, or leaves the bytes there until more
// arrive. After 0x81 0x7E 0x01 0x00 the head is 4 and the length 1 << 8 | 0 = 256, so it waits for
// 260 bytes.
std::optional<std::string> takeFrame(std::string& received) {
  constexpr size_t kLongHead = 4;
  if (received.size() < kLongHead) return std::nullopt;  // and no frame of ours is shorter
  const auto byte = [&](size_t index) -> size_t { return static_cast<unsigned char>(received[index]); };
  const size_t head = byte(1) == kLongFrame ? kLongHead : 2;
  const size_t length = head == kLongHead ? byte(2) << 8 | byte(3) : byte(1);
  if (received.size() < head + length) return std::nullopt;
  std::string message = received.substr(head, length);
  received.erase(0, head + length);
  return message;
}

}  // namespace

std::string stampedText(Clock::time_point sent) {
  return concat(std::to_string(sent.time_since_epoch().count()),
      " is when this message of an ordinary length was due.");
}

// `members_` must not grow later, since epoll keeps pointers to its elements. The thread already
// runs while sockets are opened, but touches a member only once it is added to epoll, so that call
// comes last.
Swarm::Swarm(uint16_t port, int members)
    : poller_(::epoll_create1(EPOLL_CLOEXEC)),
      members_(static_cast<size_t>(members)),
      thread_(std::bind_front(&Swarm::run, this)) {
  int number = 0;
  for (Member& member : members_) {
    member.socket = connectTo(port);
    writeAll(member.socket,
        concat("GET /v1/events/ws HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer ", tokenOf(number++),
            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n"));
    takeHead(member.socket, member.received, 101);
    epoll_event interest{.events = EPOLLIN, .data = {.ptr = &member}};
    require(::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, member.socket.get(), &interest) == 0, "cannot watch a socket");
  }
}

Swarm::Tally Swarm::tally() const {
  const std::scoped_lock lock(mutex_);
  return tally_;
}

void Swarm::run(const std::stop_token& stop) {
  constexpr int kWaitMilliseconds = 100;
  std::array<epoll_event, 256> ready{};
  while (!stop.stop_requested()) {
    const int count = ::epoll_wait(poller_.get(), ready.data(), ready.size(), kWaitMilliseconds);
    // Taken after the wait, so that `tally` is not held up while the sockets are quiet.
    const std::scoped_lock lock(mutex_);
    for (int index = 0; index < count; ++index)
      serve(*static_cast<Member*>(ready[static_cast<size_t>(index)].data.ptr));
  }
}

void Swarm::serve(Member& member) {
  if (!readSome(member.socket, member.received)) {
    member.socket = Descriptor();
    tally_.endings.push_back(Clock::now());
    return;
  }
  while (const auto message = takeFrame(member.received)) answer(member, *message);
}

void Swarm::answer(Member& member, std::string_view message) {
  const Frame frame = json::decodeLenient<Frame>(message).value_or(Frame());
  if (frame.type == "ping") {
    ++tally_.pings;
    return sendFrame(member.socket, json::object("type", "pong"));
  }
  // `last_seq` moves only on success: after 4, a 6 is a fault, and so is a 7 behind it, because 5
  // is still expected. A message that cannot be decoded has an empty type and counts here too.
  if (frame.type != "message.created" || frame.data.seq != member.last_seq + 1) {
    ++tally_.faults;
    return;
  }
  member.last_seq = frame.data.seq;
  // `stoll` stops at the space behind the tick count that `stampedText` puts first.
  const Clock::time_point sent(Clock::duration(std::stoll(frame.data.body.text)));
  tally_.delays.push_back(milliseconds(Clock::now() - sent));
  sendFrame(member.socket, json::object("type", "ack", "cursor", frame.id));
}

}  // namespace parlivox::bench
