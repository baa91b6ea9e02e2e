/*
 * Runs a local HTTPS server that plays the update host, and makes the keys and signatures that its
 * manifests carry. A test sets a reply per path and hands the server's CA to the updater; each
 * request is then recorded, optionally held back, and answered from the reply table. Requests are
 * handled on the HTTP library's threads while the test thread changes replies and reads the
 * record, so one mutex guards that state and one condition variable wakes both sides. SigningKey
 * needs no server and can be used alone.
 */
#pragma once

// An update host for the updater's tests: an HTTPS server on an ephemeral
// port whose certificate only a test CA vouches for, and minisign keys and
// signatures made with libsodium.

#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helpers.hpp"

namespace zd_updater_testing {

using zd_test::eventually;
using zd_test::read_file;
using zd_test::TempDir;

inline std::string base64(std::string_view bytes) {
  // The encoded length from libsodium includes a terminating NUL, which is cut off below: 3 bytes
  // need 5 characters here and leave 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair.
struct SigningKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static SigningKey generate() {
    // sodium_init() returns 0 the first time, 1 when already initialised and -1 on failure, so
    // repeated calls are fine.
    EXPECT_GE(sodium_init(), 0);
    SigningKey key;
    // The id is random and not derived from the key, so a test may overwrite it without making the
    // key pair invalid.
    randombytes_buf(key.id.data(), key.id.size());
    crypto_sign_keypair(key.pk.data(), key.sk.data());
    return key;
  }

  // The .pub file's text.
  std::string public_file() const {
    // The decoded key line is 2 bytes of algorithm, 8 of id and 32 of public key, 42 in all.
    std::string blob = "Ed";
    blob.append(reinterpret_cast<const char*>(id.data()), id.size());
    blob.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" + base64(blob) + "\n";
  }

  std::string sign_raw(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return {reinterpret_cast<const char*>(sig.data()), sig.size()};
  }

  // The .sig file's text: "ED" signs the BLAKE2b-512 hash, "Ed" the data.
  std::string signature_file(std::string_view data, bool prehashed = true,
                             const std::string& trusted = "timestamp:1 file:pkg") const {
    std::string signed_part(data);
    // For the hashed form the 64-byte hash takes the place of the data, and the signature covers
    // only that.
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      signed_part.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    const std::string sig = sign_raw(signed_part);
    std::string blob = prehashed ? "ED" : "Ed";
    blob.append(reinterpret_cast<const char*>(id.data()), id.size());
    blob += sig;
    // The second signature covers the first one followed by the trusted comment, which ties the
    // comment to this very signature. A verifier must join them in the same order.
    const std::string global = sign_raw(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" + base64(blob) +
           "\ntrusted comment: " + trusted + "\n" + base64(global) + "\n";
  }
};

// What the server answers on one path.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

inline Reply reply(int status, std::string body = {},
                   std::string content_type = "application/json") {
  return Reply{.status = status, .body = std::move(body), .content_type = std::move(content_type)};
}

struct SeenRequest {
  std::string path;
  std::string accept;
  std::string user_agent;
};

class UpdateServer {
 public:
  UpdateServer() {
    const std::string d = dir_.path().string();
    // Makes a CA and a server certificate signed by it. The address goes in as a subjectAltName
    // because clients match an IP address against that field, not against the common name.
    const std::string make =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=zd-test-ca >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      ADD_FAILURE() << "the test certificates cannot be made";
      // Leaves server_ null and the thread unstarted; the destructor checks for both.
      return;
    }
    ca_pem_ = read_file(dir_.path() / "ca.pem");
    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "server.pem").c_str(),
                                                   (dir_.path() / "server.key").c_str());
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    });
    // Binding happens before the thread starts, so the port is known and url() works as soon as
    // the constructor returns. The listening call itself blocks until stop().
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~UpdateServer() {
    // Must come first: a handler still waiting in answer() would keep the listening thread from
    // ending, and join() would hang.
    release();
    if (server_) {
      server_->stop();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& ca_pem() const { return ca_pem_; }

  void set(const std::string& path, Reply reply) {
    std::scoped_lock lock(mutex_);
    replies_[path] = std::move(reply);
  }

  // Requests to the path wait until release(); held() counts the waiting ones.
  void hold(const std::string& path) {
    std::scoped_lock lock(mutex_);
    held_path_ = path;
  }
  void release() {
    {
      std::scoped_lock lock(mutex_);
      held_path_.clear();
    }
    changed_.notify_all();
  }
  // Waits (bounded) until a request to the held path is waiting.
  bool wait_held(int count = 1) {
    // Returns false if fewer than count requests are waiting after 20 seconds, so callers should
    // check the result.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
  }

  std::vector<SeenRequest> seen() const {
    // Hands out a copy, because requests may still be appending to the list.
    std::scoped_lock lock(mutex_);
    return seen_;
  }
  int count(const std::string& path) const {
    std::scoped_lock lock(mutex_);
    int n = 0;
    for (const auto& request : seen_) {
      n += request.path == path ? 1 : 0;
    }
    return n;
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    // Recorded before any waiting, so seen() and count() include requests that are still held.
    seen_.push_back(
        {request.path, request.get_header_value("Accept"), request.get_header_value("User-Agent")});
    if (!held_path_.empty() && request.path == held_path_) {
      ++waiting_;
      changed_.notify_all();
      // Waiting gives up the mutex, so the test can call set() or release() meanwhile. The
      // condition is tested again on each wake-up, since new waiters signal the same variable.
      changed_.wait(lock, [&] { return held_path_ != request.path; });
      --waiting_;
    }
    // Looked up after the wait, so a reply set while the request was held is the one sent.
    auto found = replies_.find(request.path);
    if (found == replies_.end()) {
      response.status = 404;
      return;
    }
    response.status = found->second.status;
    // Without a body no content type is set either, as suits a 204.
    if (!found->second.body.empty()) {
      response.set_content(found->second.body, found->second.content_type.c_str());
    }
  }

  TempDir dir_;
  std::string ca_pem_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::vector<SeenRequest> seen_;
  std::string held_path_;
  int waiting_ = 0;
};

}  // namespace zd_updater_testing
