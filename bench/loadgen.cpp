// loadgen: Pellmoor's own load generator.
//
// Pellmoor answers a GET with the raw bytes of the file and nothing else (no
// status line, no headers), and marks the end of the body by closing the
// connection. Ordinary HTTP load tools reject such answers, so we bring our own.
// It speaks to Pellmoor ("raw" answers) and to the HTTP peers we compare against
// ("--http": a 200 status line and headers before the body), and checks every
// byte of every answer against the file the server is meant to send.
//
//   loadgen load --path /f --expect FILE --clients N [--seconds S] [--requests R]
//                [--http] [--port 80] [--host 127.0.0.1] [--timeout-ms T]
//                [--connect-timeout-ms T] [--connect-retries R]
//   loadgen idle --count K --hold S [--send-nothing] [--pace-us U] [--port 80]
//
// "load" is a closed loop: N threads, each one request per new connection, one
// after the other, until S seconds or R requests (all threads together) are
// done, whichever comes first. It prints one line:
//   RESULT key=value ...
// with requests/s, MiB/s of body bytes, p50/p99 latency (connect to close), and
// every error counted by kind.
//
// "idle" opens K connections that send at most half a request line, holds them
// for S seconds and closes them; it prints "IDLE_READY ..." once all are open
// (the moment to sample the server's memory) and "IDLE_DONE ..." at the end.
//
// Every blocking step waits in poll() with a deadline and every loop is bounded
// by a count or a deadline, so a stalled server can slow a run but never hang it.
//
// Exit status: 0 when every request succeeded, 1 when any error was counted,
// 2 on bad arguments or an unreadable expected-body file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

enum ErrorKind : int {
  kConnectFailed,  // connect failed with something other than refused/reset
  kRefused,        // connect refused, still after all retries
  kReset,          // connection reset (connect after retries, send or receive)
  kShort,          // server closed before the whole body arrived
  kMismatch,       // bytes differ from the expected body, or too many bytes
  kStatus,         // --http only: no "200" status line / no end of headers
  kTimeout,        // a deadline passed (connect, send or receive)
  kErrorKinds
};
constexpr const char* kErrorNames[kErrorKinds] = {
    "connect_failed", "refused", "reset", "short", "mismatch", "status", "timeout"};

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 80;
  std::string path = "/";
  std::string expect_file;
  bool http = false;
  int clients = 1;
  double seconds = 5;
  long requests = 0;  // 0: bounded by time only
  int timeout_ms = 10000;
  // Per connect attempt. On loopback a handshake that is not dropped finishes
  // within the connect() call itself, so a connect still pending after this long
  // had its SYN dropped by a full listen queue (Pellmoor listens with a backlog
  // of 5). We then start over with a fresh SYN after a short pause instead of
  // sitting out the kernel's one-second SYN retransmit; each such retry counts.
  int connect_timeout_ms = 200;
  int connect_retries = 50;
  int count = 100;
  double hold = 5;
  bool send_nothing = false;
  int pace_us = 200;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\n"
               "usage: loadgen load --path /f --expect FILE --clients N [--seconds S] "
               "[--requests R] [--http]\n"
               "               [--host H] [--port P] [--timeout-ms T] [--connect-timeout-ms T]\n"
               "               [--connect-retries R]\n"
               "       loadgen idle --count K --hold S [--send-nothing] [--pace-us U] "
               "[--host H] [--port P]\n",
               why);
  std::exit(2);
}

long parse_long(const char* s, long lo, long hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) usage(what);
  return v;
}

double parse_double(const char* s, double lo, double hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !(v >= lo && v <= hi)) usage(what);
  return v;
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage("no mode given");
  Options o;
  o.mode = argv[1];
  bool connect_timeout_given = false;
  if (o.mode != "load" && o.mode != "idle") usage("mode must be load or idle");
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("option needs a value");
      return argv[++i];
    };
    if (a == "--host") o.host = value();
    else if (a == "--port") o.port = static_cast<int>(parse_long(value(), 1, 65535, "bad --port"));
    else if (a == "--path") o.path = value();
    else if (a == "--expect") o.expect_file = value();
    else if (a == "--http") o.http = true;
    else if (a == "--clients") o.clients = static_cast<int>(parse_long(value(), 1, 4096, "bad --clients"));
    else if (a == "--seconds") o.seconds = parse_double(value(), 0.01, 3600, "bad --seconds");
    else if (a == "--requests") o.requests = parse_long(value(), 0, 1000000000L, "bad --requests");
    else if (a == "--timeout-ms") o.timeout_ms = static_cast<int>(parse_long(value(), 1, 600000, "bad --timeout-ms"));
    else if (a == "--connect-timeout-ms") {
      o.connect_timeout_ms = static_cast<int>(parse_long(value(), 1, 600000, "bad --connect-timeout-ms"));
      connect_timeout_given = true;
    }
    else if (a == "--connect-retries")
      o.connect_retries = static_cast<int>(parse_long(value(), 0, 10000, "bad --connect-retries"));
    else if (a == "--count") o.count = static_cast<int>(parse_long(value(), 1, 100000, "bad --count"));
    else if (a == "--hold") o.hold = parse_double(value(), 0, 3600, "bad --hold");
    else if (a == "--send-nothing") o.send_nothing = true;
    else if (a == "--pace-us") o.pace_us = static_cast<int>(parse_long(value(), 0, 1000000, "bad --pace-us"));
    else usage("unknown option");
  }
  // Opening idle connections is not timed, only waited for: retry sooner.
  if (o.mode == "idle" && !connect_timeout_given) o.connect_timeout_ms = 50;
  if (o.path.empty() || o.path[0] != '/') usage("--path must start with /");
  if (o.mode == "load" && o.expect_file.empty()) usage("load needs --expect FILE");
  return o;
}

// Waits until fd is ready for `events` or the deadline passes.
// Returns the revents (> 0), 0 on time-out, -1 on a poll error.
int wait_fd(int fd, short events, Clock::time_point deadline) {
  for (int spins = 0; spins < 1000000; ++spins) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return 0;
    pollfd p{fd, events, 0};
    // +1 so that a sub-millisecond remainder still waits instead of spinning.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
    if (r > 0) return p.revents;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && Clock::now() >= deadline) return 0;
  }
  return 0;
}

// Opens a connected, non-blocking TCP socket. A refused, reset or timed-out
// attempt is what a full listen queue looks like from here, so it is retried
// after a short, growing pause while the request's deadline allows; every
// retry is counted.
int connect_to(const sockaddr_in& addr, const Options& o, Clock::time_point deadline,
               long& retries, ErrorKind& kind) {
  auto backoff = microseconds(500);
  for (int attempt = 0;; ++attempt) {
    int err = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto limit = std::min(deadline, Clock::now() + milliseconds(o.connect_timeout_ms));
        int r = wait_fd(fd, POLLOUT, limit);
        if (r == 0) {
          err = ETIMEDOUT;
        } else if (r < 0) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) return fd;
    if (fd >= 0) ::close(fd);

    bool retryable = err == ECONNREFUSED || err == ECONNRESET || err == ETIMEDOUT ||
                     err == EADDRNOTAVAIL || err == EAGAIN;
    if (!retryable || attempt >= o.connect_retries || Clock::now() + backoff >= deadline) {
      kind = err == ECONNREFUSED ? kRefused
             : err == ECONNRESET ? kReset
             : err == ETIMEDOUT  ? kTimeout
                                 : kConnectFailed;
      return -1;
    }
    ++retries;
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, microseconds(50000));
  }
}

// Sends all of `data` before the deadline. Returns false with `kind` set.
bool send_all(int fd, std::string_view data, Clock::time_point deadline, ErrorKind& kind) {
  size_t off = 0;
  for (int rounds = 0; off < data.size() && rounds < 100000; ++rounds) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      int r = wait_fd(fd, POLLOUT, deadline);
      if (r == 0) {
        kind = kTimeout;
        return false;
      }
      continue;
    }
    kind = (n < 0 && (errno == ECONNRESET || errno == EPIPE)) ? kReset : kConnectFailed;
    return false;
  }
  if (off < data.size()) {
    kind = kTimeout;
    return false;
  }
  return true;
}

struct ThreadStats {
  long ok = 0;
  long retries = 0;
  long errors[kErrorKinds] = {};
  uint64_t body_bytes = 0;
  std::vector<uint32_t> latency_us;  // successful requests only
};

// Headers an HTTP peer may send before the body; far more than any sane server
// sends for a static file, and it keeps a broken answer from growing forever.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

bool is_200_status_line(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  return line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line.substr(8, 4) == " 200";
}

// One request on its own connection. Returns true when the answer was right.
bool one_request(const sockaddr_in& addr, const Options& o, const std::string& request,
                 const std::string& body, std::vector<char>& buf, ThreadStats& st) {
  auto start = Clock::now();
  auto deadline = start + milliseconds(o.timeout_ms);
  ErrorKind kind = kConnectFailed;
  int fd = connect_to(addr, o, deadline, st.retries, kind);
  if (fd < 0) {
    ++st.errors[kind];
    return false;
  }
  bool ok = false;
  if (!send_all(fd, request, deadline, kind)) {
    ++st.errors[kind];
    ::close(fd);
    return false;
  }

  // Raw answers start with the body. HTTP answers start with headers; the body
  // begins right after the blank line that ends them.
  bool in_body = !o.http;
  std::string head;
  size_t got = 0;  // body bytes matched so far
  bool done = false;
  for (long rounds = 0; !done && rounds < 100000000L; ++rounds) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        int r = wait_fd(fd, POLLIN, deadline);
        if (r == 0) {
          kind = kTimeout;
          done = true;
        }
        continue;
      }
      kind = errno == ECONNRESET ? kReset : kShort;
      done = true;
      continue;
    }
    if (n == 0) {  // the server closed: that is the end of the answer
      if (!in_body) kind = kStatus;
      else if (got == body.size()) ok = true;
      else kind = kShort;
      done = true;
      continue;
    }
    const char* p = buf.data();
    size_t len = static_cast<size_t>(n);
    if (!in_body) {
      size_t old = head.size();
      head.append(p, len);
      auto end = head.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
      if (end == std::string::npos) {
        if (head.size() > kMaxHeaderBytes) {
          kind = kStatus;
          done = true;
        }
        continue;
      }
      if (!is_200_status_line(head)) {
        kind = kStatus;
        done = true;
        continue;
      }
      size_t body_start = end + 4;
      size_t consumed_before = old;
      // Bytes of this chunk that belong to the body.
      size_t skip = body_start > consumed_before ? body_start - consumed_before : 0;
      p += skip;
      len -= skip;
      in_body = true;
    }
    if (len == 0) continue;
    if (got + len > body.size() || std::memcmp(p, body.data() + got, len) != 0) {
      kind = kMismatch;
      done = true;
      continue;
    }
    got += len;
  }
  ::close(fd);
  if (!done) kind = kTimeout;
  if (ok) {
    ++st.ok;
    st.body_bytes += body.size();
    auto us = std::chrono::duration_cast<microseconds>(Clock::now() - start).count();
    // Keep at most a few million samples per thread; beyond that the
    // percentiles are already settled and memory would only grow.
    if (st.latency_us.size() < 4000000)
      st.latency_us.push_back(static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
  } else {
    ++st.errors[kind];
  }
  return ok;
}

bool resolve(const Options& o, sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) return false;
  // Traffic from this tool only ever goes to the loopback range.
  return (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
}

double percentile_ms(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  size_t idx = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  idx = idx == 0 ? 0 : idx - 1;
  idx = std::min(idx, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(idx), v.end());
  return v[idx] / 1000.0;
}

int run_load(const Options& o) {
  std::string body;
  {
    std::ifstream in(o.expect_file, std::ios::binary);
    if (!in) usage("cannot read --expect file");
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  sockaddr_in addr{};
  if (!resolve(o, addr)) usage("--host must be an IPv4 address in 127.0.0.0/8");

  std::string request = "GET " + o.path + " HTTP/1.0\r\nHost: " + o.host + "\r\n";
  if (o.http) request += "Connection: close\r\n";
  request += "\r\n";

  std::atomic<long> remaining(o.requests > 0 ? o.requests : -1);
  auto start = Clock::now();
  auto stop_at = start + microseconds(static_cast<long long>(o.seconds * 1e6));
  std::vector<ThreadStats> stats(static_cast<size_t>(o.clients));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.clients; ++t) {
    threads.emplace_back([&, t] {
      ThreadStats& st = stats[static_cast<size_t>(t)];
      std::vector<char> buf(256 * 1024);
      // The time bound is checked before every request and each request has
      // its own deadline, so a thread ends within seconds + timeout.
      for (long i = 0; i < 1000000000L && Clock::now() < stop_at; ++i) {
        if (o.requests > 0 && remaining.fetch_sub(1) <= 0) break;
        one_request(addr, o, request, body, buf, st);
      }
    });
  }
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  ThreadStats all;
  for (auto& st : stats) {
    all.ok += st.ok;
    all.retries += st.retries;
    all.body_bytes += st.body_bytes;
    for (int k = 0; k < kErrorKinds; ++k) all.errors[k] += st.errors[k];
    all.latency_us.insert(all.latency_us.end(), st.latency_us.begin(), st.latency_us.end());
  }
  long errors = 0;
  for (long e : all.errors) errors += e;
  double p50 = percentile_ms(all.latency_us, 0.50);
  double p99 = percentile_ms(all.latency_us, 0.99);
  double pmax = all.latency_us.empty()
                    ? 0
                    : *std::max_element(all.latency_us.begin(), all.latency_us.end()) / 1000.0;

  std::printf("RESULT mode=%s path=%s body_bytes=%zu clients=%d seconds=%.3f requests=%ld ok=%ld "
              "errors=%ld rps=%.1f mibps=%.2f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f retries=%ld",
              o.http ? "http" : "raw", o.path.c_str(), body.size(), o.clients, elapsed,
              all.ok + errors, all.ok, errors, all.ok / elapsed,
              static_cast<double>(all.body_bytes) / (1024.0 * 1024.0) / elapsed, p50, p99, pmax,
              all.retries);
  for (int k = 0; k < kErrorKinds; ++k) std::printf(" err_%s=%ld", kErrorNames[k], all.errors[k]);
  std::printf("\n");
  std::fflush(stdout);
  return (errors == 0 && all.ok > 0) ? 0 : 1;
}

int run_idle(const Options& o) {
  sockaddr_in addr{};
  if (!resolve(o, addr)) usage("--host must be an IPv4 address in 127.0.0.0/8");
  // Half a request line: the server has to take the connection in and start
  // reading a request, but never gets enough to answer.
  constexpr std::string_view kPartial = "GET /";

  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(o.count));
  long retries = 0;
  long failed = 0;
  long errors[kErrorKinds] = {};
  auto t0 = Clock::now();
  // The whole opening phase is bounded too: a server that takes connections
  // in very slowly ends it early and the shortfall shows in "failed".
  auto open_until = t0 + milliseconds(o.timeout_ms) + microseconds(static_cast<long long>(o.count) * 20000);
  for (int i = 0; i < o.count; ++i) {
    if (Clock::now() >= open_until) {
      failed += o.count - i;
      break;
    }
    auto deadline = std::min(open_until, Clock::now() + milliseconds(o.timeout_ms));
    ErrorKind kind = kConnectFailed;
    int fd = connect_to(addr, o, deadline, retries, kind);
    if (fd >= 0 && !o.send_nothing && !send_all(fd, kPartial, deadline, kind)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      ++failed;
      ++errors[kind];
      continue;
    }
    fds.push_back(fd);
    // Spacing the connects lets a server with a short listen queue keep up.
    if (o.pace_us > 0) std::this_thread::sleep_for(microseconds(o.pace_us));
  }
  double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("IDLE_READY connected=%zu failed=%ld retries=%ld open_seconds=%.3f", fds.size(), failed,
              retries, open_s);
  for (int k = 0; k < kErrorKinds; ++k) std::printf(" err_%s=%ld", kErrorNames[k], errors[k]);
  std::printf("\n");
  std::fflush(stdout);

  // Hold, watching for the server closing or answering any of them.
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
  long closed_early = 0;
  long answered = 0;
  auto hold_until = Clock::now() + microseconds(static_cast<long long>(o.hold * 1e6));
  std::vector<char> buf(4096);
  for (int rounds = 0; rounds < 1000000; ++rounds) {
    auto left = std::chrono::duration_cast<milliseconds>(hold_until - Clock::now()).count();
    if (left <= 0) break;
    int r = ::poll(pfds.data(), pfds.size(), static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (auto& p : pfds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        ++answered;  // the server answered half a request line
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ++closed_early;
      p.fd = -p.fd - 1;  // keep the fd number, but stop polling it
    }
  }
  for (auto& p : pfds) ::close(p.fd < 0 ? -p.fd - 1 : p.fd);
  std::printf("IDLE_DONE connected=%zu closed_early=%ld answered=%ld\n", fds.size(), closed_early,
              answered);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

void raise_fd_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  return o.mode == "load" ? run_load(o) : run_idle(o);
}
