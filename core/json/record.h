// Records, enumerations and tagged unions described once: a specialisation of Describe<T>
// lists the keys in declared order, and the reader (by key or by position), the writer and
// every error text follow from that one description. See json.h for a worked example.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/codec.h"

namespace tevra::json {

template <class T>
struct Describe;

// ---- Field policies ---------------------------------------------------------------------------

// Must be present (missing → "missing field `k`"); always written.
struct Required {};
// A std::optional member: absent or null reads as none; left out when none; may be missing at the
// end of the array form.
struct OmitIfNone {};
// A std::optional member: absent or null reads as none; written as null when none; the array form
// must hold it.
struct NullIfNone {};
// Absent reads as the default (null is a value of the wrong type); may be missing at the end of the
// array form; written always, or left out when it equals the default.
template <class D>
struct Default {
  D value;
  bool omit_if_default = false;
};
// Same, with the member's value-initialised default (empty text, empty list, first enumerator).
struct DefaultInit {
  bool omit_if_default = false;
};

inline constexpr Required required{};
inline constexpr OmitIfNone omit_if_none{};
inline constexpr NullIfNone null_if_none{};
inline constexpr DefaultInit defaulted{false};
inline constexpr DefaultInit defaulted_omitted{true};
template <class D>
Default<D> with_default(D value) {
  return Default<D>{std::move(value), false};
}
template <class D>
Default<D> with_default_omitted(D value) {
  return Default<D>{std::move(value), true};
}

template <class C, class M, class P>
struct Field {
  std::string_view key;
  M C::*member;
  P policy;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class P>
struct is_default : std::false_type {};
template <class D>
struct is_default<Default<D>> : std::true_type {};
}  // namespace detail

// field("key", &C::member) is required, or NullIfNone for a std::optional member.
template <class C, class M>
constexpr auto field(std::string_view key, M C::*member) {
  if constexpr (detail::is_optional<M>::value) {
    return Field<C, M, NullIfNone>{key, member, {}};
  } else {
    return Field<C, M, Required>{key, member, {}};
  }
}
template <class C, class M, class P>
constexpr auto field(std::string_view key, M C::*member, P policy) {
  return Field<C, M, P>{key, member, std::move(policy)};
}

// ---- Unions -----------------------------------------------------------------------------------

enum class Tagging : std::uint8_t {
  kInternal,  // {"type":"tag", ...the alternative's keys} or ["tag", ...values]
  kExternal,  // "tag" for a unit alternative, {"tag": payload} otherwise
  kUntagged,  // the first alternative that reads wins
};

// ---- Concepts ---------------------------------------------------------------------------------

template <class T>
concept RecordDescribed = requires {
  Describe<T>::name;
  Describe<T>::fields;
};
template <class T>
concept EnumDescribed = std::is_enum_v<T> && requires {
  Describe<T>::name;
  Describe<T>::names;
};
template <class T>
concept UnionDescribed = requires {
  Describe<T>::name;
  Describe<T>::tagging;
};
// An alternative of an externally tagged union carried as one value: {"tag": value}.
template <class T>
concept NewtypeDescribed = requires {
  Describe<T>::newtype;
};

namespace detail {

template <std::size_t... I, class F>
constexpr bool any_index(std::index_sequence<I...>, F&& f) {
  return (f(std::integral_constant<std::size_t, I>{}) || ...);
}
template <std::size_t N, class F>
constexpr bool any_index(F&& f) {
  return any_index(std::make_index_sequence<N>{}, std::forward<F>(f));
}

template <class P>
constexpr bool may_be_missing_in_array() {
  return std::is_same_v<P, OmitIfNone> || std::is_same_v<P, DefaultInit> || is_default<P>::value;
}

template <class T>
struct RecordOps {
  using D = Describe<T>;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(D::fields)>>;

  template <class F>
  static Status read_field(Reader& r, const F& f, const Value& v, T& out, bool by_key) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (by_key) r.push_key(f.key);
    Status st = Codec<M>::read(r, v, out.*(f.member));
    if (by_key) r.pop_key();
    return st;
  }

  // Gives an absent key its value; false when the key is required.
  template <class F>
  static bool set_absent(const F& f, T& out) {
    using P = std::remove_cvref_t<decltype(f.policy)>;
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if constexpr (std::is_same_v<P, Required>) {
      return false;
    } else if constexpr (std::is_same_v<P, OmitIfNone> || std::is_same_v<P, NullIfNone>) {
      out.*(f.member) = M{};
      return true;
    } else if constexpr (std::is_same_v<P, DefaultInit>) {
      out.*(f.member) = M{};
      return true;
    } else {
      out.*(f.member) = static_cast<M>(f.policy.value);
      return true;
    }
  }

  static constexpr bool allows_duplicates() {
    if constexpr (requires { D::allow_duplicate_keys; }) {
      return D::allow_duplicate_keys;
    } else {
      return false;
    }
  }

  static Status read_object(Reader& r, const Value& obj, T& out) {
    std::array<bool, kCount + 1> seen{};
    for (const Member& m : obj.members) {
      Status st;
      any_index<kCount>([&](auto I) {
        const auto& f = std::get<I>(D::fields);
        if (f.key != m.key) return false;
        if (seen[I] && !allows_duplicates()) {
          st = std::unexpected(r.duplicate_field(f.key, m));
        } else {
          seen[I] = true;
          st = read_field(r, f, m.value, out, true);
        }
        return true;
      });
      if (!st) return st;
    }
    Status st;
    any_index<kCount>([&](auto I) {
      const auto& f = std::get<I>(D::fields);
      if (seen[I] || set_absent(f, out)) return false;
      st = std::unexpected(r.missing_field(f.key, obj));
      return true;
    });
    return st;
  }

  // `items` are the values in declared key order; `array` is where they stand (for positions).
  static Status read_array(Reader& r, const Value& array, std::span<const Value> items, T& out,
                           std::string_view expecting) {
    Status st;
    any_index<kCount>([&](auto I) {
      const auto& f = std::get<I>(D::fields);
      using P = std::remove_cvref_t<decltype(f.policy)>;
      if (I < items.size()) {
        st = read_field(r, f, items[I], out, false);
        return !st;
      }
      if constexpr (may_be_missing_in_array<P>()) {
        set_absent(f, out);
        return false;
      } else {
        st = std::unexpected(r.invalid_length(I, Reader::with_elements(expecting, kCount), array));
        return true;
      }
    });
    if (!st) return st;
    if (items.size() > kCount && r.dialect().surplus != Dialect::Surplus::kIgnore) {
      return std::unexpected(r.too_many_elements(items.size(), kCount, items[kCount], array));
    }
    return {};
  }

  // A record given as an object, a positional array, or (TOML) a date-time read as an empty table.
  static Status read(Reader& r, const Value& v, T& out, std::string_view expecting) {
    if (v.kind == Kind::kObject) return read_object(r, v, out);
    if (v.kind == Kind::kArray) return read_array(r, v, v.items, out, expecting);
    if (v.kind == Kind::kDateTime && r.dialect().datetime == Dialect::DateTime::kAsMap) {
      Value empty;
      empty.kind = Kind::kObject;
      empty.has_position = v.has_position;
      empty.begin = v.begin;
      empty.end = v.end;
      return read_object(r, empty, out);
    }
    return std::unexpected(r.invalid_type(v, expecting));
  }

  static void write_fields(Writer& w, const T& v) {
    any_index<kCount>([&](auto I) {
      const auto& f = std::get<I>(D::fields);
      using P = std::remove_cvref_t<decltype(f.policy)>;
      using M = std::remove_cvref_t<decltype(v.*(f.member))>;
      const M& m = v.*(f.member);
      if constexpr (std::is_same_v<P, OmitIfNone>) {
        if (!m.has_value()) return false;
      } else if constexpr (std::is_same_v<P, DefaultInit>) {
        if (f.policy.omit_if_default && m == M{}) return false;
      } else if constexpr (is_default<P>::value) {
        if (f.policy.omit_if_default && m == static_cast<M>(f.policy.value)) return false;
      }
      w.key(f.key);
      Codec<M>::write(w, m);
      return false;
    });
  }
};

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
template <class T>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<T&>()))>;

template <class T>
std::span<const std::string_view> names_of() {
  return std::span<const std::string_view>(Describe<T>::names.data(), Describe<T>::names.size());
}

template <class T>
std::span<const std::string_view> tags_of() {
  return std::span<const std::string_view>(Describe<T>::tags.data(), Describe<T>::tags.size());
}

inline std::ptrdiff_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// The payload of a unit variant in the map form: null (or {} where the family allows it) in
// JSON, an empty table or an empty array in TOML.
inline Status check_unit_payload(Reader& r, const Value& payload) {
  if (r.dialect().enum_form == Dialect::EnumForm::kStringOrTable) {
    if ((payload.kind == Kind::kObject && payload.members.empty()) ||
        (payload.kind == Kind::kArray && payload.items.empty())) {
      return {};
    }
    return std::unexpected(r.enum_unit_payload(payload));
  }
  if (payload.kind == Kind::kNull) return {};
  if (payload.kind == Kind::kObject && payload.members.empty() &&
      (r.dialect().unit_accepts_empty_object || r.buffered())) {
    return {};
  }
  return std::unexpected(r.enum_unit_payload(payload));
}

}  // namespace detail

// ---- Records ----------------------------------------------------------------------------------
// Describe<T>: `name` (for "struct Name"), `fields` (a tuple of field(...) in declared order),
// and optionally `allow_duplicate_keys = true` to let a later key replace an earlier one instead
// of failing with "duplicate field". T must be default-constructible.

template <RecordDescribed T>
requires(!UnionDescribed<T>) struct Codec<T> {
  static std::string expecting() { return Reader::struct_expecting(Describe<T>::name); }
  static Status read(Reader& r, const Value& v, T& out) { return detail::RecordOps<T>::read(r, v, out, expecting()); }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::RecordOps<T>::write_fields(w, v);
    w.end_object();
  }
};

// Calls f(field) for each field of T in declared order, e.g. for a writer of another format.
// Each field has `key`, `member` (a member pointer) and `policy`.
template <RecordDescribed T, class F>
void for_each_field(F&& f) {
  std::apply([&](const auto&... fields) { (f(fields), ...); }, Describe<T>::fields);
}

// ---- Enumerations -----------------------------------------------------------------------------
// Describe<E>::names lists the spellings in enumerator order (enumerators 0, 1, 2, ...).

template <EnumDescribed E>
struct Codec<E> {
  static std::string expecting() { return "enum " + std::string(Describe<E>::name); }
  static Status read(Reader& r, const Value& v, E& out) {
    auto names = detail::names_of<E>();
    const Value* name_at = &v;
    std::string_view name;
    if (v.kind == Kind::kString || (r.dialect().scalars_as_text && v.kind != Kind::kNull && v.kind != Kind::kArray &&
                                    v.kind != Kind::kObject && v.kind != Kind::kDateTime)) {
      name = v.text;
    } else if (v.kind == Kind::kObject) {
      if (v.members.size() != 1) return std::unexpected(r.enum_map_size(v));
      name = v.members[0].key;
      name_at = &v.members[0].value;
    } else {
      return std::unexpected(r.enum_wrong_kind(v));
    }
    std::ptrdiff_t i = detail::find_name(names, name);
    if (i < 0) return std::unexpected(r.unknown_variant(name, names, *name_at));
    if (v.kind == Kind::kObject) {
      Status st = detail::check_unit_payload(r, v.members[0].value);
      if (!st) return st;
    }
    out = static_cast<E>(i);
    return {};
  }
  static void write(Writer& w, E v) { w.string(Describe<E>::names[static_cast<std::size_t>(v)]); }
};

// The spelling of an enumerator, from its description.
template <EnumDescribed E>
std::string_view enum_name(E v) {
  return Describe<E>::names[static_cast<std::size_t>(v)];
}

// The enumerator a spelling names, if any (for command-line values and the like).
template <EnumDescribed E>
std::optional<E> enum_from_name(std::string_view name) {
  std::ptrdiff_t i = detail::find_name(detail::names_of<E>(), name);
  if (i < 0) return std::nullopt;
  return static_cast<E>(i);
}

// ---- Unions -----------------------------------------------------------------------------------
// Describe<U> for U a std::variant (or a type derived from one):
//   name, tagging, and for tagged unions `tags` (one per alternative, in order);
//   internally tagged: `tag_key` ("type"); optionally `tag_accepts_index` (a number i names the
//   i-th alternative, as a variant index).
// Alternatives of tagged unions are records (no keys makes a unit variant); an externally tagged
// alternative may instead be a newtype, described by `static constexpr auto newtype = &Alt::m;`.

template <UnionDescribed U>
struct Codec<U> {
  using D = Describe<U>;
  using V = detail::variant_of<U>;
  static constexpr std::size_t kCount = std::variant_size_v<V>;

  static std::string expecting() {
    if constexpr (D::tagging == Tagging::kInternal) {
      return Reader::internally_tagged_expecting(D::name);
    } else {
      return "enum " + std::string(D::name);
    }
  }

  static bool accepts_index() {
    if constexpr (requires { D::tag_accepts_index; }) {
      return D::tag_accepts_index;
    } else {
      return false;
    }
  }

  // The alternative named by a tag value; errors as for a variant identifier.
  static std::expected<std::size_t, ReadError> read_tag(Reader& r, const Value& tag) {
    auto tags = detail::tags_of<U>();
    if (tag.kind == Kind::kString) {
      std::ptrdiff_t i = detail::find_name(tags, tag.text);
      if (i < 0) return std::unexpected(r.unknown_variant(tag.text, tags, tag));
      return static_cast<std::size_t>(i);
    }
    if (tag.kind == Kind::kUInt && accepts_index()) {
      if (tag.uint_value >= kCount) return std::unexpected(r.bad_variant_index(tag, kCount));
      return static_cast<std::size_t>(tag.uint_value);
    }
    return std::unexpected(r.invalid_type(tag, Reader::variant_identifier_expecting()));
  }

  template <class Alt>
  static std::string variant_expecting() {
    return Reader::struct_variant_expecting(D::name, Describe<Alt>::name);
  }

  template <class F>
  static Status with_alternative(std::size_t index, F&& f) {
    Status st;
    detail::any_index<kCount>([&](auto I) {
      if (I != index) return false;
      st = f(std::integral_constant<std::size_t, I>{});
      return true;
    });
    return st;
  }

  static Status read_internal(Reader& r, const Value& v, U& out) {
    std::string_view tag_key = D::tag_key;
    std::size_t index = 0;
    bool have_tag = false;
    std::span<const Value> rest;
    if (v.kind == Kind::kObject) {
      for (const Member& m : v.members) {
        if (m.key != tag_key) continue;
        if (have_tag) return std::unexpected(r.duplicate_field(tag_key, m));
        auto t = read_tag(r, m.value);
        if (!t) return std::unexpected(std::move(t.error()));
        index = *t;
        have_tag = true;
      }
      if (!have_tag) return std::unexpected(r.missing_field(tag_key, v));
    } else if (v.kind == Kind::kArray) {
      if (v.items.empty()) return std::unexpected(r.missing_field(tag_key, v));
      auto t = read_tag(r, v.items[0]);
      if (!t) return std::unexpected(std::move(t.error()));
      index = *t;
      rest = std::span<const Value>(v.items).subspan(1);
    } else {
      return std::unexpected(r.invalid_type(v, expecting()));
    }
    Reader::Stage stage = r.enter_buffered(v);
    Status st = with_alternative(index, [&](auto I) -> Status {
      using Alt = std::variant_alternative_t<I, V>;
      Alt alt{};
      Status s = v.kind == Kind::kObject
                     ? detail::RecordOps<Alt>::read_object(r, v, alt)
                     : detail::RecordOps<Alt>::read_array(r, v, rest, alt, variant_expecting<Alt>());
      if (s) out = std::move(alt);
      return s;
    });
    r.restore_stage(stage);
    return st;
  }

  static Status read_external(Reader& r, const Value& v, U& out) {
    auto tags = detail::tags_of<U>();
    const Value* payload = nullptr;
    const Value* name_at = &v;
    std::string_view name;
    if (v.kind == Kind::kString) {
      name = v.text;
    } else if (v.kind == Kind::kObject) {
      if (v.members.size() != 1) return std::unexpected(r.enum_map_size(v));
      name = v.members[0].key;
      payload = &v.members[0].value;
      name_at = payload;
    } else {
      return std::unexpected(r.enum_wrong_kind(v));
    }
    std::ptrdiff_t found = detail::find_name(tags, name);
    if (found < 0) return std::unexpected(r.unknown_variant(name, tags, *name_at));
    return with_alternative(static_cast<std::size_t>(found), [&](auto I) -> Status {
      using Alt = std::variant_alternative_t<I, V>;
      Alt alt{};
      Status s;
      if constexpr (NewtypeDescribed<Alt>) {
        if (!payload) return std::unexpected(r.invalid_type_named("unit variant", "newtype variant", v));
        using M = std::remove_cvref_t<decltype(alt.*(Describe<Alt>::newtype))>;
        s = Codec<M>::read(r, *payload, alt.*(Describe<Alt>::newtype));
      } else if constexpr (detail::RecordOps<Alt>::kCount == 0) {
        if (payload) s = detail::check_unit_payload(r, *payload);
      } else {
        if (!payload) return std::unexpected(r.invalid_type_named("unit variant", "struct variant", v));
        s = detail::RecordOps<Alt>::read(r, *payload, alt, variant_expecting<Alt>());
      }
      if (s) out = std::move(alt);
      return s;
    });
  }

  static Status read_untagged(Reader& r, const Value& v, U& out) {
    bool matched = detail::any_index<kCount>([&](auto I) {
      using Alt = std::variant_alternative_t<I, V>;
      Alt alt{};
      if (!Codec<Alt>::read(r, v, alt)) return false;
      out = std::move(alt);
      return true;
    });
    if (!matched) return std::unexpected(r.untagged_no_match(D::name, v));
    return {};
  }

  static Status read(Reader& r, const Value& v, U& out) {
    if constexpr (D::tagging == Tagging::kInternal) {
      return read_internal(r, v, out);
    } else if constexpr (D::tagging == Tagging::kExternal) {
      return read_external(r, v, out);
    } else {
      return read_untagged(r, v, out);
    }
  }

  static void write(Writer& w, const U& u) {
    const V& v = detail::as_variant(u);
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          if constexpr (D::tagging == Tagging::kUntagged) {
            Codec<Alt>::write(w, alt);
          } else {
            std::string_view tag = D::tags[v.index()];
            if constexpr (D::tagging == Tagging::kInternal) {
              w.begin_object();
              w.key(D::tag_key);
              w.string(tag);
              detail::RecordOps<Alt>::write_fields(w, alt);
              w.end_object();
            } else if constexpr (NewtypeDescribed<Alt>) {
              using M = std::remove_cvref_t<decltype(alt.*(Describe<Alt>::newtype))>;
              w.begin_object();
              w.key(tag);
              Codec<M>::write(w, alt.*(Describe<Alt>::newtype));
              w.end_object();
            } else if constexpr (detail::RecordOps<Alt>::kCount == 0) {
              w.string(tag);
            } else {
              w.begin_object();
              w.key(tag);
              w.begin_object();
              detail::RecordOps<Alt>::write_fields(w, alt);
              w.end_object();
              w.end_object();
            }
          }
        },
        v);
  }
};

}  // namespace tevra::json
