/*
 * Turns one image into text by way of a separate vision model. A call reads its input, loads the
 * image either from the session's registry or from a checked file path, and only then contacts the
 * model. Both sources yield the same PreparedImage, so the request and the result are built the
 * same way after that point. The streamed answer is gathered under an idle watchdog, trimmed and
 * returned below the image's label. Start and end events frame the model request, with a usage
 * event between them when a successful request reported tokens.
 */
#include "core/agent_tools/describe_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/async/idle_watchdog.h"
#include "core/base/base64.h"
#include "core/base/saturating.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/permissions/path_check.h"
#include "core/platform/model_path.h"
#include "core/prompt/attachments.h"
#include "core/session/writer.h"
#include "core/agent_tools/common.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

// All three fields are optional to the reader, so the rule that exactly one image source is given
// is enforced in call().
struct DescribeImageInput {
  std::optional<std::string> image_ref;
  std::optional<std::string> file_path;
  std::optional<std::string> question;
};

}  // namespace
}  // namespace tevra::tools

// A specialization has to be declared in its template's own namespace and before the first use
// that needs it, hence the tool's namespaces are closed here and opened again below.
template <>
struct tevra::json::Describe<tevra::tools::DescribeImageInput> {
  using T = tevra::tools::DescribeImageInput;
  static constexpr std::string_view name = "DescribeImageInput";
  static inline const auto fields = std::tuple{field("image_ref", &T::image_ref), field("file_path", &T::file_path),
                                               field("question", &T::question)};
};

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
namespace ev = protocol::ev;

constexpr std::string_view kDefaultQuestion = "请整体描述这张图，尽量保留所有可见文字和关键细节，方便后续问答。";

AgentError fail(std::string text) { return agent_tool_error(std::move(text)); }

// "#2", "2", "+2", "#+2": the number; anything else none.
std::optional<std::uint64_t> reference_number(std::string_view ref) {
  // At most one '#' and then one '+' are dropped, in that order, so "+#2" is not a number.
  if (ref.starts_with('#')) ref.remove_prefix(1);
  if (ref.starts_with('+')) ref.remove_prefix(1);
  if (ref.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : ref) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 a next digit of 5 gives
    // exactly the largest 64-bit value and passes, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The whole of a regular file, at most the attachments' cap. Opened without blocking so that a
// FIFO fails at once instead of waiting for a writer.
std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Closes the descriptor on every way out below, the error returns included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // A FIFO opened without blocking gets this far, and folders and devices can too; they are
  // refused here before any read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > prompt::kMaxAttachmentFileBytes) return std::unexpected("too large: " + std::to_string(size) + " bytes");
  std::string out;
  out.reserve(size);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The size from fstat is only a first check, since the file may grow while it is read. The
    // text can pass the cap by at most one buffer before the read is given up.
    if (out.size() > prompt::kMaxAttachmentFileBytes) {
      return std::unexpected("too large: " + std::to_string(out.size()) + " bytes");
    }
  }
  return out;
}

// Goes by the leading signature bytes and ignores the file name, so a JPEG named .png is sent as
// image/jpeg.
std::optional<std::string> sniff_media_type(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with(std::string_view("\xff\xd8\xff", 3))) return "image/jpeg";
  return std::nullopt;
}

// What both sources hand to the request: the raw bytes, their type, and the label that heads the
// tool's result.
struct PreparedImage {
  std::string media_type;
  std::string bytes;
  std::string label;
};

// Type, dimensions and size in the label come from the registry entry and are not worked out again
// from the bytes. An entry 1 of 4 by 3 pixels and 19 bytes gives "[#1] shot.png (4x3, 19 bytes)".
std::expected<PreparedImage, AgentError> from_registry(const ToolContext& context, std::string_view reference) {
  static ImageRegistry empty;
  // A context without a registry gets the empty one, so the caller sees the ordinary refusal that
  // no attachments are registered.
  ImageRegistry& registry = context.shared.images ? *context.shared.images : empty;
  auto entry = resolve_image_ref(registry, reference);
  if (!entry) return std::unexpected(fail(entry.error()));
  // The stored path is absolute; joined to the session folder it names the same file.
  const fs::path blob = session::session_dir_of(context.session_log_path) / entry->path;
  auto bytes = read_regular_file(blob);
  if (!bytes) return std::unexpected(fail("describe_image: read attachment: " + bytes.error()));
  PreparedImage out;
  out.media_type = entry->media_type;
  out.bytes = std::move(*bytes);
  out.label = "[#" + std::to_string(entry->number) + "] " + entry->display_name + " (" + std::to_string(entry->width) +
              "x" + std::to_string(entry->height) + ", " + std::to_string(entry->bytes) + " bytes)";
  return out;
}

// The refusals come in a fixed order: sensitive places, Read deny rules, workspace roots, and only
// then the read and the type check. A refused path is therefore never opened, and messages show
// the path as resolved against the working folder, not the link's target.
std::expected<PreparedImage, AgentError> from_file(const ToolContext& context, std::string_view file_path) {
  const fs::path resolved = platform::resolve_tool_path(context.working_dir, file_path);
  const std::string shown = resolved.generic_string();
  // Judged where the path really leads: a link inside the workspace may point anywhere.
  const fs::path real = platform::resolve_links_allow_missing(resolved);
  using permissions::SensitivePathKind;
  // The user's settings folders are not read either, except this session's own folder.
  const bool own_session =
      !context.session_log_path.empty() &&
      platform::path_within(
          real.string(),
          platform::resolve_links_allow_missing(session::session_dir_of(context.session_log_path)).string());
  const permissions::SettingsPlace settings = permissions::settings_place(shown);
  // A key file is refused even within this session's own folder; the own_session exception applies
  // only to the other files of a settings folder.
  if (permissions::classify_sensitive_path(shown) != SensitivePathKind::kNeither ||
      permissions::classify_sensitive_path(real.generic_string()) != SensitivePathKind::kNeither ||
      settings == permissions::SettingsPlace::kKeyFile ||
      (settings == permissions::SettingsPlace::kInside && !own_session)) {
    return std::unexpected(fail("describe_image: sensitive path is not allowed: " + shown));
  }
  // A file a Read(...) deny rule holds back is not shown to a model either, in any spelling.
  if (context.read_denied && (context.read_denied(resolved, false) || context.read_denied(real, false))) {
    return std::unexpected(fail("describe_image: a Read deny rule covers " + shown));
  }
  // The allowed roots are the working folder, the added folders, with relative ones taken from the
  // working folder, and this session's folder when there is a log.
  std::vector<fs::path> roots{context.working_dir};
  if (context.added_dirs) {
    for (const auto& d : context.added_dirs->snapshot())
      roots.push_back(platform::resolve_tool_path(context.working_dir, d));
  }
  if (!context.session_log_path.empty()) roots.push_back(session::session_dir_of(context.session_log_path));
  bool inside = false;
  for (const auto& root : roots) {
    // Links are resolved in the root as well, because the file's path has already been resolved; a
    // workspace reached through a link would otherwise not contain its own files.
    const fs::path real_root = platform::resolve_links_allow_missing(root.lexically_normal());
    inside = inside || platform::path_within(real.string(), real_root.string());
  }
  if (!inside) return std::unexpected(fail("describe_image: path `" + shown + "` is outside workspace roots"));
  auto bytes = read_regular_file(real);
  if (!bytes) return std::unexpected(fail("describe_image: read file: " + bytes.error()));
  auto media = sniff_media_type(*bytes);
  if (!media) return std::unexpected(fail("describe_image: file_path must point to a PNG or JPEG image"));
  PreparedImage out;
  out.media_type = *media;
  // Takes the size before the next line moves the bytes away.
  out.label = "[file] " + shown + " (" + std::to_string(bytes->size()) + " bytes)";
  out.bytes = std::move(*bytes);
  return out;
}

void emit(const ToolContext& context, protocol::AgentEvent event) {
  // A front end that went away is not the call's concern.
  (void)protocol::agent_event_send(context.events, std::move(event));
}

class DescribeImageTool final : public BuiltinTool {
 public:
  explicit DescribeImageTool(DescribeImageOptions options)
      : BuiltinTool(BuiltinToolId::kDescribeImage), options_(std::move(options)) {}

  // Shows the first of the two source fields that holds a string; input that has neither, or is
  // not an object, gets the general summary.
  std::string input_summary(const nlohmann::json& input) const override {
    if (input.is_object()) {
      for (const char* key : {"image_ref", "file_path"}) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) return it->get<std::string>();
      }
    }
    return tool_input_summary(input);
  }

  // Everything that can fail without the network is settled before the start event, so a refused
  // input emits no events. Once the start event is out, both branches emit an end event.
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    auto in = json::read_json_value<DescribeImageInput>(input);
    if (!in) return std::unexpected(fail("describe_image: invalid input: " + in.error().to_string()));
    if (in->image_ref && in->file_path)
      return std::unexpected(fail("describe_image: pass only one of image_ref or file_path"));
    // A null field counts as absent, but an empty string counts as given: "#1" together with an
    // empty file_path is refused as two sources.
    if (!in->image_ref && !in->file_path) {
      return std::unexpected(fail("describe_image: either image_ref or file_path is required"));
    }
    auto image = in->image_ref ? from_registry(context, *in->image_ref) : from_file(context, *in->file_path);
    if (!image) return std::unexpected(image.error());
    if (!options_.model) return std::unexpected(fail("describe_image: no vision model is configured"));

    emit(context, ev::VisionFallbackStart{1, options_.label});
    provider::TokenUsage usage;
    auto caption = describe(*image, in->question, context.cancel, usage);
    if (!caption) {
      emit(context, ev::VisionFallbackEnd{false});
      return std::unexpected(caption.error());
    }
    // Sent only after a successful description, and only when input or output tokens were counted.
    if (usage.input > 0 || usage.output > 0) emit(context, ev::Usage{usage});
    emit(context, ev::VisionFallbackEnd{true});
    return image->label + "\n\n" + *caption;
  }

 private:
  // Sends the image as the only user content, with the question placed in the system text. Token
  // counts are added to the caller's usage as they arrive, and may already be filled in when an
  // error is returned.
  std::expected<std::string, AgentError> describe(const PreparedImage& image,
                                                  const std::optional<std::string>& question,
                                                  const async::CancelToken& cancel, provider::TokenUsage& usage) const {
    provider::ProviderRequest request;
    request.system_text = vision_prompt(question);
    provider::Message user;
    user.role = provider::Role::kUser;
    user.content.push_back(provider::block::Image{image.media_type, base::base64_encode(image.bytes)});
    request.messages.push_back(std::move(user));
    auto sent = options_.model->send(std::move(request), cancel);
    if (!sent) return std::unexpected(sent.error());

    std::string caption;
    // The watchdog gets a child token, so an idle stop ends this stream without cancelling the
    // whole turn. That also lets the code below tell the two apart.
    async::CancelToken item_token = cancel.child();
    bool stalled = false;
    {
      async::IdleWatchdog watchdog(item_token, options_.idle_limit);
      auto stream = std::move(*sent);
      for (;;) {
        auto item = stream->next(item_token);
        // Restarts the idle period after each item, so the limit applies to the gap between items
        // and not to the length of the whole answer.
        watchdog.touch();
        // Two layers are unpacked here: no item means the stream has ended normally, while an item
        // may itself hold an error.
        if (!item) break;
        if (!*item) {
          // The turn's own token is asked first, so a user's cancellation is reported as such even
          // when the watchdog has fired too.
          if (cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
          if (watchdog.fired()) {
            stalled = true;
            break;
          }
          return std::unexpected(item->error());
        }
        if (const auto* t = std::get_if<provider::stream_event::TextDelta>(&**item)) {
          caption += t->text;
        } else if (const auto* u = std::get_if<provider::stream_event::Usage>(&**item)) {
          // A stream may report usage more than once; the counts are summed and stop at the
          // largest value instead of wrapping.
          usage.input = base::saturating_add(usage.input, u->usage.input);
          usage.output = base::saturating_add(usage.output, u->usage.output);
          usage.cache_creation = base::saturating_add(usage.cache_creation, u->usage.cache_creation);
          usage.cache_read = base::saturating_add(usage.cache_read, u->usage.cache_read);
        } else if (std::holds_alternative<provider::stream_event::Stop>(**item)) {
          break;
        }
      }
      // The stream is dropped here, which ends the request.
    }
    if (stalled) {
      // Whole seconds, rounded down: the default 45000 ms reads as 45, and a limit of 400 ms as 0.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.idle_limit).count();
      return std::unexpected(
          fail("describe_image: 视觉模型 " + std::to_string(secs) +
               "s 内无任何响应，已取消该请求。不要重复 describe_image 同一张图——换个思路：用程序方式定位（probe / "
               "selector / 坐标），或基于已读到的信息直接继续。"));
    }
    std::string text(base::trim_ws(caption));
    // A blank answer is an error, so the main model never receives a label with nothing beneath
    // it.
    if (text.empty()) return std::unexpected(fail("vision fallback returned empty caption"));
    return text;
  }

  DescribeImageOptions options_;
};

}  // namespace

// Trims the question and sets it on its own lines between the triple quotes; an absent or blank
// one is replaced by the general request.
std::string vision_prompt(std::optional<std::string_view> question) {
  std::string q = question ? std::string(base::trim_ws(*question)) : std::string();
  if (q.empty()) q = std::string(kDefaultQuestion);
  const std::vector<std::string> lines = {
      "你是 pavix 编码助手的视觉解析器。下游有一个不支持图片的主模型，依赖你的文字描述来回答用户。",
      "",
      "此次任务，用户的原始请求是：",
      "\"\"\"",
      q,
      "\"\"\"",
      "",
      "要求：",
      "- 仔细看图，围绕用户的请求从图中提取并组织相关信息。",
      "- 既要忠实于图（不编造看不见的内容；不确定处标\"推测\"），又要让下游模型仅凭你的文字就能回答用户。",
      "- 内容跟随用户需求：要 OCR 就逐字转写；要复刻 UI 就给可实现的视觉规格；问物体/人物/场景就描述；问图表数据就提取数据点。",
      "- 文字、数字、ID、错误信息等精确内容必须忠实转写，不要意译。",
      "- 不替下游模型做决策（比如该用 div 还是 span），只输出视觉事实——但可以包含实现所需的视觉规格（颜色、尺寸、布局等）。",
      "- 不强制输出格式，按用户问题挑合适结构（Markdown / 列表 / 段落 均可）。",
  };
  return base::join(std::span<const std::string>(lines), "\n");
}

// Tries number, then display name, then hash prefix, and the first entry that fits wins. An empty
// registry is reported before a blank reference. The entry is returned by value, so the caller can
// use it after the lock is released.
std::expected<ImageEntry, std::string> resolve_image_ref(ImageRegistry& registry, std::string_view reference) {
  std::lock_guard lock(registry.mu);
  if (registry.entries.empty())
    return std::unexpected(std::string("describe_image: no image attachments registered in this session"));
  const std::string_view ref = base::trim_ws(reference);
  if (ref.empty()) return std::unexpected(std::string("describe_image: image_ref must not be empty"));
  // A number that no entry carries falls through, so a reference made only of digits can still
  // match a display name or a hash.
  if (auto n = reference_number(ref)) {
    for (const auto& e : registry.entries) {
      if (e.number == *n) return e;
    }
  }
  for (const auto& e : registry.entries) {
    if (base::ascii_iequals(e.display_name, ref)) return e;
  }
  if (ref.size() >= 6) {
    // Both sides are lowercased, so the case of the stored hash does not matter either.
    const std::string prefix = base::ascii_lowercase(ref);
    for (const auto& e : registry.entries) {
      if (base::ascii_lowercase(e.sha256).starts_with(prefix)) return e;
    }
  }
  std::vector<std::string> known;
  for (const auto& e : registry.entries) known.push_back("#" + std::to_string(e.number) + "=" + e.display_name);
  return std::unexpected("describe_image: no attachment matches `" + std::string(ref) +
                         "`. Known: " + base::join(std::span<const std::string>(known), ", "));
}

ToolHandle make_describe_image_tool(DescribeImageOptions options) {
  return std::make_shared<DescribeImageTool>(std::move(options));
}

}  // namespace tevra::tools
