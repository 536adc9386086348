// A sound server that answers slowly but surely, for tests: it listens on a socket of its own,
// connects each client that comes to the server's socket, and passes what either side sends to
// the other, descriptors included (SCM_RIGHTS), each chunk held for the delay given, in order. It
// prints "ready" once it listens, and "wait MS" each time a client waited longer than ever before
// for an answer: from a chunk of the client's to the next chunk passed back to it. It runs until
// it is killed.
//
// Usage: aim_test_slow_relay LISTEN_PATH SERVER_PATH DELAY_MS
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Nanoseconds = long long;

// Descriptors that one message may carry; the sound servers' protocols pass a few at most.
constexpr int kMostDescriptors = 32;
constexpr std::size_t kChunkBytes = 64 * 1024;

Nanoseconds readNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

sockaddr_un makeAddress(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  return address;
}

struct Chunk {
  Nanoseconds due = 0;
  std::string bytes;
  std::vector<int> descriptors;
};

// Reads what a socket holds, with the descriptors that came with it; nothing at its end.
std::optional<Chunk> receive(int fd) {
  Chunk chunk;
  chunk.bytes.resize(kChunkBytes);
  iovec data{.iov_base = chunk.bytes.data(), .iov_len = chunk.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = -1;
  do {
    got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  chunk.bytes.resize(std::size_t(got));
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* received = reinterpret_cast<const int*>(CMSG_DATA(header));
    chunk.descriptors.assign(received, received + count);
  }
  return chunk;
}

// Sends bytes whole, the descriptors (if any) with their first sendmsg.
bool sendWhole(int fd, std::string_view bytes, const std::vector<int>& descriptors) {
  std::size_t sent = 0;
  bool isFirst = true;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)];
  while (sent < bytes.size()) {
    iovec data{.iov_base = const_cast<char*>(bytes.data()) + sent, .iov_len = bytes.size() - sent};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (isFirst && !descriptors.empty()) {
      const std::size_t size = sizeof(int) * descriptors.size();
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(size);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(size);
      std::memcpy(CMSG_DATA(header), descriptors.data(), size);
    }
    const ssize_t put = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    sent += std::size_t(put);
    isFirst = false;
  }
  return true;
}

// Sends a chunk, and closes its descriptors here. A read stops after the bytes that came with
// descriptors, which are the chunk's last: they go again with its last byte, so that the receiver
// gets them with the message they came with, never with an earlier one.
bool send(int fd, const Chunk& chunk) {
  const std::string_view bytes = chunk.bytes;
  const std::size_t plain = chunk.descriptors.empty() ? bytes.size() : bytes.size() - 1;
  const bool isSent = sendWhole(fd, bytes.substr(0, plain), {}) &&
                      sendWhole(fd, bytes.substr(plain), chunk.descriptors);
  for (const int descriptor : chunk.descriptors) close(descriptor);
  return isSent;
}

// A client and its connection to the server, each direction's chunks in order.
struct Pair {
  int client = -1;
  int server = -1;
  std::deque<Chunk> toServer;
  std::deque<Chunk> toClient;
  // When the client sent something that nothing passed back has followed yet.
  std::optional<Nanoseconds> awaitedSince;

  ~Pair() {
    for (auto* queue : {&toServer, &toClient}) {
      for (const Chunk& chunk : *queue) {
        for (const int descriptor : chunk.descriptors) close(descriptor);
      }
    }
    close(client);
    close(server);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LISTEN_PATH SERVER_PATH DELAY_MS\n", argv[0]);
    return 2;
  }
  const sockaddr_un listenAddress = makeAddress(argv[1]);
  const sockaddr_un serverAddress = makeAddress(argv[2]);
  const Nanoseconds delay = std::atoll(argv[3]) * 1'000'000;

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress) !=
          0 ||
      listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  std::vector<std::unique_ptr<Pair>> pairs;
  Nanoseconds longestWait = 0;
  for (;;) {
    std::vector<pollfd> polled = {{.fd = listener, .events = POLLIN, .revents = 0}};
    Nanoseconds nextDue = -1;
    for (const auto& pair : pairs) {
      polled.push_back({.fd = pair->client, .events = POLLIN, .revents = 0});
      polled.push_back({.fd = pair->server, .events = POLLIN, .revents = 0});
      for (const auto* queue : {&pair->toServer, &pair->toClient}) {
        if (!queue->empty() && (nextDue < 0 || queue->front().due < nextDue)) {
          nextDue = queue->front().due;
        }
      }
    }
    const int timeout =
        nextDue < 0 ? -1
                    : int(std::max<Nanoseconds>(0, (nextDue - readNow() + 999'999) / 1'000'000));
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return 1;

    if ((polled[0].revents & POLLIN) != 0) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client >= 0 && server >= 0 &&
          connect(server, reinterpret_cast<const sockaddr*>(&serverAddress),
                  sizeof serverAddress) == 0) {
        auto pair = std::make_unique<Pair>();
        pair->client = client;
        pair->server = server;
        pairs.push_back(std::move(pair));
      } else {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
      }
    }
    // Reads what came, then passes on what is due; a side that ended ends its pair.
    std::vector<bool> isEnded(pairs.size(), false);
    for (std::size_t i = 0; i < pairs.size() && 1 + 2 * i + 1 < polled.size(); ++i) {
      Pair& pair = *pairs[i];
      const pollfd& fromClient = polled[1 + 2 * i];
      const pollfd& fromServer = polled[2 + 2 * i];
      const Nanoseconds now = readNow();
      if ((fromClient.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::optional<Chunk> chunk = receive(pair.client);
        if (chunk.has_value()) {
          chunk->due = now + delay;
          pair.toServer.push_back(std::move(*chunk));
          if (!pair.awaitedSince.has_value()) pair.awaitedSince = now;
        } else {
          isEnded[i] = true;
        }
      }
      if ((fromServer.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::optional<Chunk> chunk = receive(pair.server);
        if (chunk.has_value()) {
          chunk->due = now + delay;
          pair.toClient.push_back(std::move(*chunk));
        } else {
          isEnded[i] = true;
        }
      }
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Pair& pair = *pairs[i];
      const Nanoseconds now = readNow();
      while (!isEnded[i] && !pair.toServer.empty() && pair.toServer.front().due <= now) {
        isEnded[i] = !send(pair.server, pair.toServer.front());
        pair.toServer.front().descriptors.clear();
        pair.toServer.pop_front();
      }
      while (!isEnded[i] && !pair.toClient.empty() && pair.toClient.front().due <= now) {
        isEnded[i] = !send(pair.client, pair.toClient.front());
        pair.toClient.front().descriptors.clear();
        pair.toClient.pop_front();
        if (pair.awaitedSince.has_value() && now - *pair.awaitedSince > longestWait) {
          longestWait = now - *pair.awaitedSince;
          std::printf("wait %lld\n", longestWait / 1'000'000);
          std::fflush(stdout);
        }
        pair.awaitedSince.reset();
      }
    }
    for (std::size_t i = pairs.size(); i-- > 0;) {
      if (isEnded[i]) pairs.erase(pairs.begin() + std::ptrdiff_t(i));
    }
  }
}
