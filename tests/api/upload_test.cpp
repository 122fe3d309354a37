// The document upload: the multipart body byte for byte, the media type by
// name, and the path and failure rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <functional>
#include <regex>
#include <thread>

#include "core/sha256.hpp"
#include "service_fixture.hpp"
#include "support/share_double.hpp"

namespace pellcove::test {
namespace {

constexpr const char* kClient = "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01";

constexpr const char* kSessionReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
    "Connection: close\r\n\r\n{\"access_token\":\"tok\",\"expires_in\":900}";

// One request as a bare server read it.
struct RawRequest {
  std::string head;
  std::string body;            // as much as arrived
  std::size_t announced = 0;   // the body's length by its head
  bool is_session() const { return head.find(" /api/v1/devices/session ") != std::string::npos; }
};

// A bare service on 127.0.0.1, one request per connection. `on_head` runs
// once a request's head has arrived and before its body is read (the sender
// meanwhile fills the socket buffers and waits); the body is then read up
// to its announced length or the connection's end, and `reply`'s bytes are
// sent back.
class RawServer {
 public:
  RawServer(std::function<void(const RawRequest&)> on_head, std::function<std::string(const RawRequest&)> reply)
      : on_head_(std::move(on_head)), reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string received;
      char buffer[65536];
      std::size_t head_end = std::string::npos;
      while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      RawRequest request;
      request.head = received.substr(0, head_end);
      std::smatch length;
      if (std::regex_search(request.head, length, std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
        request.announced = std::stoul(length[1]);
      }
      if (on_head_) on_head_(request);
      request.body = received.substr(std::min(received.size(), head_end + 4));
      while (request.body.size() < request.announced) {
        ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.body.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string reply = reply_(request);
      (void)send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(connection);
    }
  }

  std::function<void(const RawRequest&)> on_head_;
  std::function<std::string(const RawRequest&)> reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// "sent", or the code the upload failed with.
std::string outcome(const Result<void>& upload) { return upload ? "sent" : upload.error().text; }

class Upload : public ServiceTest {
 protected:
  // Uploads `content` from a file of its own.
  std::string upload(std::string_view name, std::string_view content, const std::string& client = kClient) {
    return outcome(upload_document(*api, kDevice, client, dir.write("upload.bin", content), name));
  }

  TempDir dir;
};

TEST_F(Upload, SendsExactlyTheMultipartBytes) {
  const std::string content("%PDF-1.7\r\n\0\xff\r\n--not-a-boundary", 29);
  ASSERT_EQ(upload("scan 1.pdf", content), "sent");

  auto requests = service_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, std::string("/api/v1/clients/") + kClient + "/documents");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.header("x-kelvo-csrf"), "1");
  EXPECT_EQ(r.header("Authorization")->rfind("Bearer pca_", 0), 0u);
  EXPECT_EQ(r.header("Expect"), std::nullopt);

  std::smatch match;
  std::string content_type = r.header("Content-Type").value_or("");
  ASSERT_TRUE(std::regex_match(content_type, match,
                               std::regex("multipart/form-data; boundary=((?:[0-9a-f]{16}-){3}[0-9a-f]{16})")))
      << content_type;
  const std::string boundary = match[1];
  const std::string expected = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan 1.pdf\"\r\n"
                               "Content-Type: application/pdf\r\n\r\n" +
                               content + "\r\n--" + boundary + "--";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));

  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].client_id, kClient);
  EXPECT_EQ(uploads[0].file_name, "scan 1.pdf");
  EXPECT_EQ(uploads[0].content, content);
}

TEST_F(Upload, EachRequestDrawsANewBoundary) {
  ASSERT_EQ(upload("a.pdf", ""), "sent");
  ASSERT_EQ(upload("a.pdf", ""), "sent");
  auto requests = service_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].header("Content-Type"), requests[1].header("Content-Type"));
}

TEST_F(Upload, FileNameCannotBreakOutOfItsParameter) {
  ASSERT_EQ(upload("a \"b\" \\c\r\nX: y.pdf", "x"), "sent");
  auto body = service_requests().at(0).body;
  EXPECT_NE(body.find(R"(filename="a \"b\" \\c%0D%0AX: y.pdf")" "\r\n"), std::string::npos) << body;
  EXPECT_EQ(service.uploads().at(0).file_name, "a \"b\" \\c%0D%0AX: y.pdf");
}

TEST_F(Upload, ClientIdIsOnePathSegment) {
  ASSERT_EQ(upload("a.pdf", "x", "../x?y#z"), "sent");
  auto requests = service_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/clients/%2E%2E%2Fx%3Fy%23z/documents");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(service.uploads().at(0).client_id, "../x?y#z");
}

TEST_F(Upload, AnswersTheServiceCodeAndTakesAny2xx) {
  const std::string path = std::string("/api/v1/clients/") + kClient + "/documents";
  service.script({"POST", path, ls::Reply::json(201, R"({"id":"x"})"), 0, 1});
  // Refused with the cached access token, and again with a new one.
  service.script({"POST", path, ls::Reply::error(401, "invalid_token"), 0, 2});
  EXPECT_EQ(upload("a.pdf", "x"), "sent");
  EXPECT_EQ(upload("a.pdf", "x"), "invalid_token");
}

TEST_F(Upload, A2xxWhoseBodyBreaksOffIsStillSuccess) {
  // Every reply but the session exchange's breaks off: the status line "201
  // Created" and a promised body length arrive, then the connection closes
  // after a few bytes.
  RawServer server(nullptr, [](const RawRequest& request) -> std::string {
    return request.is_session() ? kSessionReply
                                : "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                                  "Connection: close\r\n\r\n{\"id\":";
  });
  ApiClient client(server.url(), make_curl_transport({.timeout = std::chrono::seconds(10)}), clock);
  EXPECT_EQ(outcome(upload_document(client, kDevice, kClient, dir.write("a.pdf", "x"), "a.pdf")), "sent");
  // A helper that reads the body still fails on it.
  auto bytes = api_get_bytes(client, kDevice, "/documents/d/pages/1", {});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(error_code(bytes.error()), "network");
}

// Only the service's own answer, JSON, says the document arrived: a page
// from something in front of the service (a load balancer's maintenance
// page, a captive portal) is no send, and a JSON answer whose body broke off
// still is.
TEST_F(Upload, OnlyAJsonAnswerCountsAsSent) {
  struct Case {
    const char* name;
    const char* head;  // the upload's reply, up to its body; none: no reply
    const char* body;
    const char* outcome;
  };
  const Case cases[] = {
      {"201 with JSON", "201 Created\r\nContent-Type: application/json\r\nContent-Length: 10", R"({"id":"x"})", "sent"},
      {"200 with JSON and a charset", "200 OK\r\nContent-Type: Application/JSON; charset=utf-8\r\nContent-Length: 2",
       "{}", "sent"},
      {"201 with a +json type", "201 Created\r\nContent-Type: application/vnd.pellcove+json\r\nContent-Length: 2",
       "{}", "sent"},
      {"201 with JSON cut off", "201 Created\r\nContent-Type: application/json\r\nContent-Length: 100", "{\"id\":",
       "sent"},
      {"200 with an HTML page", "200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 27",
       "<html>Down for a bit</html>", "network"},
      {"200 with no content type", "200 OK\r\nContent-Length: 2", "{}", "network"},
      {"204 with nothing", "204 No Content", "", "network"},
      {"200 with a look-alike type", "200 OK\r\nContent-Type: application/jsonp\r\nContent-Length: 2", "{}",
       "network"},
      {"200 with an HTML page cut off", "200 OK\r\nContent-Type: text/html\r\nContent-Length: 100", "<html>",
       "network"},
      // The whole upload arrived, and the connection closed before any answer.
      {"no answer at all", nullptr, "", "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(nullptr, [&](const RawRequest& request) -> std::string {
      if (request.is_session()) return kSessionReply;
      if (!c.head) return "";
      return std::string("HTTP/1.1 ") + c.head + "\r\nConnection: close\r\n\r\n" + c.body;
    });
    ApiClient client(server.url(), make_curl_transport({.timeout = std::chrono::seconds(10)}), clock);
    EXPECT_EQ(outcome(upload_document(client, kDevice, kClient, dir.write("a.pdf", "x"), "a.pdf")), c.outcome);
  }
}

TEST_F(Upload, AnythingButAReadableRegularFileGivesUnexpectedWithoutARequest) {
  ASSERT_TRUE(access_token(*api, kDevice).ok());  // a fresh cached token
  service.clear_log();
  NamedPipe pipe(dir.path() / "pipe.pdf");
  std::filesystem::create_symlink(dir.path() / "pipe.pdf", dir.path() / "link.pdf");
  for (const auto& path : {dir.path() / "missing.pdf", dir.path(), dir.path() / "pipe.pdf", dir.path() / "link.pdf"}) {
    EXPECT_EQ(outcome(upload_document(*api, kDevice, kClient, path, "scan.pdf")), "unexpected") << path;
  }
  EXPECT_FALSE(pipe.released_a_reader()) << "the open waited for a writer";
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Upload, FileIsReadOnlyAfterTheSessionExchange) {
  auto unreachable = std::make_shared<ApiClient>("http://127.0.0.1:1", make_curl_transport(), clock);
  EXPECT_EQ(outcome(upload_document(*unreachable, kDevice, kClient, "/nonexistent/scan.pdf", "scan.pdf")), "network");
}

TEST_F(Upload, FileContentIsSentFromDisk) {
  auto file = dir.write("scan.tiff", std::string("II*\0data", 8));
  EXPECT_EQ(outcome(upload_document(*api, kDevice, kClient, file, "renamed.TIF")), "sent");
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].file_name, "renamed.TIF");
  EXPECT_EQ(uploads[0].content_type, "image/tiff");
  EXPECT_EQ(uploads[0].content, std::string("II*\0data", 8));
}

// An upload whose file changes while it is sent, or whose reads end before
// its size (a share that failed a read ends it early, with no error), is cut
// off before its end: the service never receives a whole document other
// than the fingerprinted one.
TEST(StreamedUpload, AFileThatChangesWhileSentNeverArrivesWhole) {
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> change;
    std::string expected;
    bool read_short_on_a_share = false;
  };
  // Far more than the socket buffers hold, so the change lands in what is still unread.
  constexpr std::size_t size = std::size_t{64} << 20;
  const auto rewrite_end = [](const std::filesystem::path& file) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size - 4096));
    out << std::string(4096, 'Z');
  };
  const auto cut_in_half = [](const std::filesystem::path& file) { std::filesystem::resize_file(file, size / 2); };
  const auto append = [](const std::filesystem::path& file) {
    std::ofstream(file, std::ios::app | std::ios::binary) << "more";
  };
  for (const auto& c : {Case{"unchanged", nullptr, "sent"},
                        Case{"same size, other bytes", rewrite_end, std::string(kContentChanged)},
                        Case{"shortened", cut_in_half, std::string(kContentChanged)},
                        Case{"grown", append, std::string(kContentChanged)},
                        Case{"read short on a share", nullptr, std::string(kContentChanged), true}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; i += 4096) content[i] = static_cast<char>(i >> 12);
    auto file = dir.write("nas/scan.pdf", content);
    std::unique_ptr<ShareDouble> share;
    if (c.read_short_on_a_share) {
      if (!ShareDouble::available()) continue;
      auto mounted = ShareDouble::mount(PELLCOVE_TEST_SHARE_PROGRAM, dir.path() / "nas", dir.path() / "share");
      ASSERT_TRUE(mounted) << mounted.error().text;
      share = std::move(mounted.value());
      share->end_reads_at("scan.pdf", size / 2);
      file = dir.path() / "share" / "scan.pdf";
    }
    const std::string digest = sha256_hex(content);
    content = {};
    // The sender can have read only what the socket buffers hold when the file changes.
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<RawRequest> upload;
    RawServer server(
        [&](const RawRequest& request) {
          if (!request.is_session() && c.change) c.change(file);
        },
        [&](const RawRequest& request) -> std::string {
          if (request.is_session()) return kSessionReply;
          const bool whole = request.body.size() == request.announced;
          std::lock_guard lock(mutex);
          upload = request;
          arrived.notify_all();
          return whole ? "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                         "Connection: close\r\n\r\n{}"
                       : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        });
    ApiClient client(server.url(), make_curl_transport({.timeout = std::chrono::seconds(60)}),
                     std::make_shared<ManualClock>());
    EXPECT_EQ(outcome(upload_document(client, "device", kClient, file, "scan.pdf", digest)), c.expected);
    // The server may still be reading what arrived before the cut.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return upload.has_value(); }));
    if (c.expected != "sent") {
      EXPECT_LT(upload->body.size(), upload->announced);
      EXPECT_FALSE(upload->body.ends_with("--"));
    } else {
      EXPECT_EQ(upload->body.size(), upload->announced);
      EXPECT_TRUE(upload->body.ends_with("--"));
    }
  }
}

TEST(MediaType, ByTheLastExtensionInAnyCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const auto& c : {Case{"a.pdf", "application/pdf"}, Case{"A.PDF", "application/pdf"},
                        Case{"x.JpEg", "image/jpeg"}, Case{"x.jpg", "image/jpeg"}, Case{"p.png", "image/png"},
                        Case{"t.tif", "image/tiff"}, Case{"t.tiff", "image/tiff"}, Case{"h.heic", "image/heic"},
                        Case{"noextension", "application/octet-stream"},
                        Case{".pdf", "application/octet-stream"}, Case{"name.", "application/octet-stream"},
                        Case{"a.tar.gz", "application/octet-stream"},
                        Case{"dir.pdf/scan", "application/octet-stream"},
                        Case{"dir\\.pdf", "application/octet-stream"}, Case{"dir\\a.png", "image/png"}}) {
    EXPECT_EQ(media_type_for(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace pellcove::test
