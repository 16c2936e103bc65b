// The one copy of what cmake/json_instances.h declares (see there).
#include "cmake/json_instances.h"

// Emits the code of nlohmann/json's two document types, and of the serializer, builders, lexer and
// parser that work on them, as explicit instantiations. The entries pair up with the header's
// extern template declarations, arguments included: one declared there but dropped here would
// leave a unit that relies on it with undefined symbols at link time.
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
// Lexer and parser also depend on the input's iterator type, so both document types need two
// entries.
template class nlohmann::detail::lexer<nlohmann::json, pavix_json_instances::StringInput>;
template class nlohmann::detail::lexer<nlohmann::json, pavix_json_instances::PointerInput>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, pavix_json_instances::StringInput>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, pavix_json_instances::PointerInput>;
template class nlohmann::detail::parser<nlohmann::json, pavix_json_instances::StringInput>;
template class nlohmann::detail::parser<nlohmann::json, pavix_json_instances::PointerInput>;
template class nlohmann::detail::parser<nlohmann::ordered_json, pavix_json_instances::StringInput>;
template class nlohmann::detail::parser<nlohmann::ordered_json, pavix_json_instances::PointerInput>;
