// nlohmann/json's parser, lexer, document builders and serializer, and the two document types
// the code uses, are compiled once, in cmake/json_instances.cc, instead of in every unit that
// parses or prints a document (about half of all units, at 1-2 s each). This header is read
// only through the precompiled header (cmake/pavix.cmake); a unit compiled without it makes its
// own copies, as any unit does, and the linker keeps one.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace pavix_json_instances {
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using PointerInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace pavix_json_instances

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
extern template class nlohmann::detail::lexer<nlohmann::json, pavix_json_instances::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::json, pavix_json_instances::PointerInput>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, pavix_json_instances::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, pavix_json_instances::PointerInput>;
extern template class nlohmann::detail::parser<nlohmann::json, pavix_json_instances::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::json, pavix_json_instances::PointerInput>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, pavix_json_instances::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, pavix_json_instances::PointerInput>;
