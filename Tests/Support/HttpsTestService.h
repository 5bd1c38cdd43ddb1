// An HTTPS service on 127.0.0.1 for tests, with a CA and a server certificate made when it starts.
// It answers from a table of scripted replies and records every request it received.
//
//   std::string whyNot;
//   auto serviceUp = HttpsTestService::Start(&whyNot);
//   if (!serviceUp) GTEST_SKIP() << whyNot;
//   serviceUp->SetReply("/api/thing", {.status = 200, .body = R"({"ok":true})"});
//   … request "https://127.0.0.1:<Port()>/api/thing", trusting CaFile() …
//   serviceUp->Requests();   // method, target and headers of each request, in order
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tamsel::Testing {

class HttpsTestService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    // The service waits this long before it answers.
    int delayMs = 0;
  };

  struct Request {
    std::string method;
    // As it came: path and query.
    std::string target;
    // Names in lowercase.
    std::map<std::string, std::string> headers;
  };

  // Makes the certificates in a fresh temporary folder and starts the service on a free port.
  // Null, with the reason in `whyNot`, when python3 or openssl is missing or fails.
  static std::unique_ptr<HttpsTestService> Start(std::string* whyNot);

  // Stops the service by its process id and removes the folder.
  ~HttpsTestService();
  HttpsTestService(const HttpsTestService&) = delete;
  HttpsTestService& operator=(const HttpsTestService&) = delete;

  int Port() const { return _port; }
  // A port that accepts connections and then never sends or reads anything.
  int StallPort() const { return _stallPort; }
  // The CA that signed the service's certificate, which names only the address 127.0.0.1.
  const std::string& CaFile() const { return _caFile; }
  // A CA of its own that signed nothing the service shows.
  const std::string& OtherCaFile() const { return _otherCaFile; }
  const std::string& Folder() const { return _folder; }

  // `path` without query. Takes effect for the next request.
  void SetReply(const std::string& path, const Reply& reply);
  std::vector<Request> Requests() const;

 private:
  HttpsTestService() = default;
  bool MakeCertificates(std::string* whyNot);
  bool Launch(std::string* whyNot);
  void WriteReplies() const;

  std::string _folder;
  std::string _caFile;
  std::string _otherCaFile;
  std::map<std::string, Reply> _replies;
  pid_t _pid = -1;
  int _port = 0;
  int _stallPort = 0;
};

}  // namespace Tamsel::Testing
