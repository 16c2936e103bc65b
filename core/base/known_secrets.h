// The values this program itself knows to be secret: the API keys of the configured profiles,
// every value of secrets.env, the header values and bearer tokens of MCP servers, OAuth and
// sign-in tokens. They are registered where they are read, and masked by value, whatever name (or
// none) they stand under, in every byte this program writes where others may read it: the
// session log and the task logs (through the one appender of JSON lines), the headless run's
// outputs (its event frames and lines), the export, the prompt history, the debug log and traces;
// and in the notes this program writes to the model itself, as the call runner masks every tool
// result and the hook runner what hooks answer. Cheap when nothing is registered, and one pass
// over the text otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::base {

// Values shorter than this are not registered: a short value (a port, "true", a user name) also
// stands in ordinary text, so masking it would garble every log line and tool result that holds
// it, and the masks would show where the value stands; keys and tokens are longer.
inline constexpr std::size_t kMinKnownSecret = 8;

// Below this length a value is registered only when it does not read as ordinary text: it must
// hold a letter and also a digit or a sign other than a blank and . - _ / : @ , (as generated
// passwords and tokens do). A word ("production", "localhost"), words joined so ("my-app",
// "/usr/local/bin", "me@example.com") or a value without a letter (an address, a date, a number)
// stands in ordinary text too often: masking it would turn that text into masks everywhere.
inline constexpr std::size_t kPlainTextBelow = 16;

// What stands in a masked value's place.
inline constexpr std::string_view kKnownSecretMask = "[REDACTED]";

// Adds `value` (surrounding white space left out) with every form the writers of this program give
// it: JSON's escapes (as this program and its libraries write them, characters beyond ASCII kept or
// written as \u escapes, "/" kept or written "\/"), applied up to three times over (JSON written
// inside JSON), and the debug log's escapes of control characters; shorter ones, short ones that read as ordinary text, and repeats are ignored. From
// any thread.
void register_known_secret(std::string_view value);

// The forms of `value` that register_known_secret adds besides the value itself.
std::vector<std::string> known_secret_encodings(std::string_view value);

// `text` with every registered value replaced by kKnownSecretMask, longer values first where two
// start at the same place.
std::string mask_known_secrets(std::string_view text);

// `text` written as JSON (a record's line, an event frame: words between values are left alone)
// with every registered value masked inside each of its strings, in the string as written and as
// it reads with its escapes undone; a string whose reading held one is written again with the
// escapes this program's JSON writer uses. What is valid JSON stays valid JSON and UTF-8, whatever
// a value holds (quotes, backslashes, the letters of an escape); text outside strings is never
// changed, so a member name keeps its place and a number its value.
std::string mask_known_secrets_in_json(std::string_view text);

// Masks text that arrives in pieces (a command's output as it streams): what a piece makes safe to
// show is returned masked, and the tail that may be the start of a value whose rest is still to
// come is held back until the next piece or the end. A value split across pieces is masked whole.
// Held text never ends inside a UTF-8 character.
class KnownSecretStream {
 public:
  std::string feed(std::string_view piece);
  std::string finish();

 private:
  std::string held_;
};

}  // namespace tevra::base
