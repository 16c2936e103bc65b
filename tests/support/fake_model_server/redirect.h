// Test support: a transfer starter that sends every request to the fake model server instead,
// keeping its path, query, headers and body, so a client built for a real service URL can be
// driven by a script. Binaries that include this link pavix_http.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/http_client.h"
#include "tests/support/fake_model_server/fake_model_server.h"

namespace tevra::testing {

inline std::function<std::unique_ptr<http::Transfer>(http::Request)> redirect_to(
    const fake_model::FakeModelServer& server) {
  return [&server](http::Request req) {
    std::string_view url = req.url();
    url.remove_prefix(url.find("://") + 3);
    http::Request moved(req.method(), server.base_url() + std::string(url.substr(url.find('/'))));
    for (const auto& h : req.headers()) moved.header(h.name, h.value);
    moved.body(req.body_bytes());
    return http::shared_http_client().start(std::move(moved));
  };
}

}  // namespace tevra::testing
