#include "core/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace tevra::mcp {
namespace {

TEST(JsonRpc, DecodeTable) {
  struct Case {
    std::string text;
    int kind;  // variant index, or -1 when it must not decode
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 0},
      {R"({"jsonrpc":"2.0","id":"a","method":"roots/list","params":{}})", 0},
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", 1},
      {R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})", 2},
      {R"({"result":{},"jsonrpc":"2.0","id":4})", 2},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom"}})", 3},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", -1},
      {R"({"jsonrpc":"2.0","result":{}})", -1},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", -1},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"x"}})", -1},
      {R"({"id":1,"result":{}})", -1},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", -1},
      {R"(["2.0",1,"ping"])", -1},
      {"", -1},
      {R"({"jsonrpc":"2.0","id":1,"result":{}} {})", -1},
  };
  for (const auto& c : cases) {
    auto got = rpc_decode(c.text);
    if (c.kind < 0) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(static_cast<int>(got->index()), c.kind) << c.text;
    }
  }
  auto error = rpc_decode(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom","data":[1]}})");
  ASSERT_TRUE(error.has_value());
  const auto& e = std::get<RpcErrorResponse>(*error);
  EXPECT_EQ(std::get<std::int64_t>(e.id), 5);
  EXPECT_EQ(e.error.code, -32603);
  EXPECT_EQ(e.error.message, "boom");
  EXPECT_EQ(e.error.data, nlohmann::json::parse("[1]"));
}

TEST(JsonRpc, EncodeIsOneCompactLine) {
  RpcMessage request = RpcRequest{7, "tools/call", nlohmann::json{{"name", "echo"}, {"arguments", {{"m", "a\nb"}}}}};
  const std::string line = rpc_encode(request);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(line),
            nlohmann::json::parse(
                R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"m":"a\nb"}}})"));
  EXPECT_EQ(rpc_encode(RpcNotification{"notifications/initialized", std::nullopt}),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(rpc_encode(RpcResponse{std::string("x"), nlohmann::json::object()}),
            R"({"id":"x","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(rpc_encode(RpcErrorResponse{1, {kRpcMethodNotFound, "Method not found", std::nullopt}}),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
  // Round trip.
  auto back = rpc_decode(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<RpcRequest>(*back).method, "tools/call");
}

}  // namespace
}  // namespace tevra::mcp
