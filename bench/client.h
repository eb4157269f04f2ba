// A blocking HTTP client on loopback, with just enough in it to be cheaper than the server that it measures.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bench/rig.h"
#include "foundation/descriptor.h"

namespace parlivox::bench {

Descriptor connectTo(uint16_t port);
void writeAll(const Descriptor& socket, std::string_view bytes);

// Appends what has arrived, waiting for it if need be. False at the end.
bool readSome(const Descriptor& socket, std::string& into);

// Takes the head of an answer off `received`, reading until it is whole, and insists on its status.
std::string takeHead(const Descriptor& socket, std::string& received, int status);

// One member's connection. Each call gives the body of the answer, and insists on success.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(connectTo(port)) {}

  std::string get(int member, std::string_view path) { return request(member, "GET", path, "", 200); }
  std::string post(int member, std::string_view path) { return request(member, "POST", path, "", 200); }

  // A text from the group's first member.
  std::string send(int group, std::string_view text = "A message of an ordinary length, much like any other.");

 private:
  std::string request(int member, std::string_view method, std::string_view path, std::string_view body, int status);

  Descriptor socket_;
  std::string received_;
};

// Repeats `step(client, index)` on so many connections at once, and gives the milliseconds of every call.
std::vector<double> repeatFor(Duration duration, uint16_t port, int clients,
    const std::function<void(Client&, int)>& step);

}  // namespace parlivox::bench
