/*
 * Speaks HTTP/1.1 over a blocking socket, one request at a time for each client. A request goes
 * out in one write; its answer is then gathered in the client's own buffer, first up to the end of
 * the head and then to the length that the head names. A failed call or an unexpected status is
 * thrown. The load generator gives each client a thread, and futures bring back its timings or its
 * exception.
 */
#include "bench/client.h"

#include <array>
#include <future>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox::bench {

Descriptor connectTo(uint16_t port) {
  Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // After 60 seconds of silence a read fails, which readSome gives as false, so a stuck server
  // ends in an exception and not a hang.
  const timeval patience{.tv_sec = 60};
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  require(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "cannot connect");
  return socket;
}

void writeAll(const Descriptor& socket, std::string_view bytes) {
  // MSG_NOSIGNAL turns a closed peer into this exception, where SIGPIPE would kill the process. A
  // partial write is not resumed but fails too.
  require(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes), "cannot write");
}

bool readSome(const Descriptor& socket, std::string& into) {
  std::array<char, 1 << 16> buffer;
  const ssize_t count = ::read(socket.get(), buffer.data(), buffer.size());
  if (count > 0) into.append(buffer.data(), static_cast<size_t>(count));
  return count > 0;
}

std::string takeHead(const Descriptor& socket, std::string& received, int status) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  while (!received.contains(kEnd)) require(readSome(socket, received), "no answer");
  if (!received.starts_with("HTTP/1.1 " + std::to_string(status)))
    throw std::runtime_error("unexpected answer: " + received);
  std::string head = received.substr(0, received.find(kEnd) + kEnd.size());
  // Bytes past the head may be the start of the body, so they stay for the caller.
  received.erase(0, head.size());
  return head;
}

std::string Client::send(int group, std::string_view text) {
  const json::Raw message =
      json::object("client_message_id", newID(), "kind", "text", "body", json::object("text", text));
  return request(leaderOf(group), "POST", messagesPath(group), message.text, 201);
}

std::string Client::request(int member, std::string_view method, std::string_view path, std::string_view body,
    int status) {
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  writeAll(socket_, concat(method, " ", path, " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer ", tokenOf(member),
                        kLength, std::to_string(body.size()), "\r\n\r\n", body));
  const std::string head = takeHead(socket_, received_, status);
  const size_t length = std::stoul(head.substr(head.find(kLength) + kLength.size()));
  while (received_.size() < length) require(readSome(socket_, received_), "answer cut short");
  return std::exchange(received_, "");
}

std::vector<double> repeatFor(Duration duration, uint16_t port, int clients,
    const std::function<void(Client&, int)>& step) {
  const Clock::time_point end = Clock::now() + duration;
  const auto run = [&](int index) {
    Client client(port);
    std::vector<double> times;
    // The end is checked only between steps: one begun just before it is finished and counted.
    for (auto start = Clock::now(); start < end; start = Clock::now()) {
      step(client, index);
      times.push_back(milliseconds(Clock::now() - start));
    }
    return times;
  };
  std::vector<std::future<std::vector<double>>> runs;
  for (int index = 0; index < clients; ++index) runs.push_back(std::async(std::launch::async, run, index));
  std::vector<double> times;
  // If get throws, the destructors of the other futures still wait for their threads, which hold
  // references to locals here.
  for (auto& one : runs) std::ranges::move(one.get(), std::back_inserter(times));
  return times;
}

}  // namespace parlivox::bench
