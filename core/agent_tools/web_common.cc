/*
 * Forwards the web tools' status wording to the shared HTTP status table.
 */
#include "core/agent_tools/web_common.h"

#include "core/http/status_text.h"

namespace tevra::tools {

std::string http_status_text(int status) { return http::status_text(status); }

}  // namespace tevra::tools
