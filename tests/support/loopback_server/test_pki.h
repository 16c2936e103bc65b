// A certificate authority and a server certificate for 127.0.0.1, made with the openssl command
// in a temporary folder, for tests that serve HTTPS on loopback and trust the authority through
// ClientOptions::extra_ca_pem.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tevra::testing {

// The constructor does the work by running one shell script and the destructor deletes the folder,
// so the returned paths are good only while the object lives. Check ok before relying on the files
// or ca_pem.
struct TestPki {
  std::filesystem::path dir;
  std::string ca_pem;
  bool ok = false;

  TestPki() {
    // The process id keeps test processes apart and the counter keeps objects within one process
    // apart: process 812 gets pavix-http-pki-812-1, then pavix-http-pki-812-2.
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          ("pavix-http-pki-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    // The && chain stops at the first failing command, so one exit status covers every step. The
    // address goes into subjectAltName because TLS clients match an IP address there.
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=pavix-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    ok = std::system(script.c_str()) == 0;
    std::ifstream in(dir / "ca.pem");
    std::stringstream ss;
    ss << in.rdbuf();
    ca_pem = ss.str();
  }
  ~TestPki() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string cert_path() const { return (dir / "server.pem").string(); }
  std::string key_path() const { return (dir / "server.key").string(); }
};

}  // namespace tevra::testing
