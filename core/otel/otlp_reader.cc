/*
 * Decodes a trace export request into JSON in two layers. fields splits one protobuf message into
 * numbered fields without knowing their meaning; the functions after it pick fields by number and
 * call fields again on the bytes of nested messages. Malformed input throws at whatever depth it
 * is found, and read_otlp_request turns that into an error result. The views point into the
 * caller's body, which must stay alive during the walk, while the JSON holds copies.
 */
#include "core/otel/otlp_reader.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tevra::otel {

namespace {

// The wire type decides which member is filled: bytes for type 2, value for the others. The unused
// one keeps its default, so reading the wrong one gives zero or an empty text.
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::uint64_t value = 0;  // varint or fixed
  std::string_view bytes;   // length-delimited
};

std::vector<Field> fields(std::string_view s) {
  std::vector<Field> out;
  std::size_t i = 0;
  auto varint = [&]() {
    std::uint64_t v = 0;
    // Shifts 0 to 63 allow ten bytes, enough for 64 bits; a tenth byte that still announces
    // another is an error.
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= s.size()) throw std::runtime_error("truncated varint");
      const auto b = static_cast<std::uint8_t>(s[i++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw std::runtime_error("varint too long");
  };
  auto fixed = [&](int n) {
    if (i + n > s.size()) throw std::runtime_error("truncated fixed");
    std::uint64_t v = 0;
    // The cast to uint8 comes first because char may be signed, and a byte such as 0xff would then
    // set all the higher bits too.
    for (int k = 0; k < n; ++k) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(s[i + k])) << (8 * k);
    i += n;
    return v;
  };
  while (i < s.size()) {
    const std::uint64_t key = varint();
    Field f;
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.wire = static_cast<std::uint32_t>(key & 7);
    switch (f.wire) {
      case 0: f.value = varint(); break;
      case 1: f.value = fixed(8); break;
      case 5: f.value = fixed(4); break;
      case 2: {
        const std::uint64_t n = varint();
        // Compared with the bytes left rather than as i + n, which could wrap around for a huge n.
        if (n > s.size() - i) throw std::runtime_error("truncated bytes");
        f.bytes = s.substr(i, n);
        i += n;
        break;
      }
      // The length of a field follows from its wire type, so after an unknown one the next field
      // cannot be found.
      default: throw std::runtime_error("unknown wire type " + std::to_string(f.wire));
    }
    out.push_back(f);
  }
  return out;
}

std::string hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : b) {
    const auto u = static_cast<std::uint8_t>(c);
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

// Stays null when the message holds none of the three value fields, so a missing value can be told
// from an empty text.
nlohmann::json any_value(std::string_view m) {
  nlohmann::json v;
  for (const auto& f : fields(m)) {
    if (f.number == 1) v = std::string(f.bytes);
    if (f.number == 2) v = f.value != 0;
    if (f.number == 3) v = static_cast<std::int64_t>(f.value);
  }
  return v;
}

// The entry is stored after the loop, so key and value may come in either order; a repeated key
// overwrites the earlier one.
void key_value(std::string_view m, nlohmann::json& into) {
  std::string key;
  nlohmann::json value;
  for (const auto& f : fields(m)) {
    if (f.number == 1) key = f.bytes;
    if (f.number == 2) value = any_value(f.bytes);
  }
  into[key] = value;
}

// The four keys set here exist even when the span has no such field. Others, such as status or
// dropped_events, appear only if the field was on the wire.
nlohmann::json span(std::string_view m) {
  nlohmann::json s{{"attributes", nlohmann::json::object()},
                   {"events", nlohmann::json::array()},
                   {"links", nlohmann::json::array()},
                   {"parent_span_id", ""}};
  for (const auto& f : fields(m)) {
    switch (f.number) {
      case 1: s["trace_id"] = hex(f.bytes); break;
      case 2: s["span_id"] = hex(f.bytes); break;
      case 4: s["parent_span_id"] = hex(f.bytes); break;
      case 5: s["name"] = std::string(f.bytes); break;
      case 6: s["kind"] = f.value; break;
      case 7: s["start"] = f.value; break;
      case 8: s["end"] = f.value; break;
      case 9: key_value(f.bytes, s["attributes"]); break;
      case 10: s["dropped_attributes"] = f.value; break;
      case 11: {
        nlohmann::json e{{"attributes", nlohmann::json::object()}};
        for (const auto& g : fields(f.bytes)) {
          if (g.number == 1) e["time"] = g.value;
          if (g.number == 2) e["name"] = std::string(g.bytes);
          if (g.number == 3) key_value(g.bytes, e["attributes"]);
        }
        s["events"].push_back(e);
        break;
      }
      case 12: s["dropped_events"] = f.value; break;
      case 13: {
        nlohmann::json l;
        for (const auto& g : fields(f.bytes)) {
          if (g.number == 1) l["trace_id"] = hex(g.bytes);
          if (g.number == 2) l["span_id"] = hex(g.bytes);
          if (g.number == 6) l["flags"] = g.value;
        }
        s["links"].push_back(l);
        break;
      }
      case 14: s["dropped_links"] = f.value; break;
      case 15: {
        // These are the protobuf defaults for fields left out, as with an ok status that has no
        // message.
        nlohmann::json st{{"code", 0}, {"message", ""}};
        for (const auto& g : fields(f.bytes)) {
          if (g.number == 2) st["message"] = std::string(g.bytes);
          if (g.number == 3) st["code"] = g.value;
        }
        s["status"] = st;
        break;
      }
      case 16: s["flags"] = f.value; break;
      default: break;
    }
  }
  return s;
}

}  // namespace

// An empty body has no fields and gives the three empty containers, not an error.
std::expected<nlohmann::json, std::string> read_otlp_request(std::string_view body) {
  try {
    nlohmann::json out{{"resource", nlohmann::json::object()},
                       {"scopes", nlohmann::json::array()},
                       {"spans", nlohmann::json::array()}};
    for (const auto& rs : fields(body)) {
      if (rs.number != 1) continue;
      for (const auto& f : fields(rs.bytes)) {
        if (f.number == 1) {
          for (const auto& a : fields(f.bytes)) {
            if (a.number == 1) key_value(a.bytes, out["resource"]);
          }
        } else if (f.number == 2) {
          for (const auto& g : fields(f.bytes)) {
            if (g.number == 1) {
              for (const auto& h : fields(g.bytes)) {
                if (h.number == 1) out["scopes"].push_back(std::string(h.bytes));
              }
            } else if (g.number == 2) {
              // Spans of several scopes or resources all land in this one list, in wire order.
              out["spans"].push_back(span(g.bytes));
            }
          }
        }
      }
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tevra::otel
