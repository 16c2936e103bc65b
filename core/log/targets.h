// Every log target the program writes to, each spelled once. A target is the text a filter
// directive names ("tevra_core::agent=debug") and the debug.log shows, so each keeps the exact
// spelling users and the documentation know; code names the constant, never the literal.
#pragma once

#include <string_view>

namespace tevra::log::targets {

// Being inline, each constant has one definition shared by all files that include this header.
// Each view refers to a string literal, which lives for the whole run, so a target passed along in
// an Event cannot dangle. The entries are grouped by first segment (tevra, tevra_cli, tevra_core,
// tevra_ui) and sorted by text within each group, which makes a double entry easy to spot.
inline constexpr std::string_view kAgent = "tevra::agent";
inline constexpr std::string_view kAgentDrive = "tevra::agent::drive";
// A separate target from kAgent, not a child of it: a letter follows "agent" here, where
// kAgentDrive has "::". Mixing up the two constants still compiles and only files the event under
// the other name.
inline constexpr std::string_view kAgents = "tevra::agents";
inline constexpr std::string_view kAnalytics = "tevra::analytics";
inline constexpr std::string_view kConfig = "tevra::config";
inline constexpr std::string_view kDiscovery = "tevra::discovery";
inline constexpr std::string_view kGovernance = "tevra::governance";
inline constexpr std::string_view kGovernanceAdmission = "tevra::governance::admission";
inline constexpr std::string_view kGovernanceCompaction = "tevra::governance::compaction";
inline constexpr std::string_view kGovernanceHypothesis = "tevra::governance::hypothesis";
inline constexpr std::string_view kGovernanceJudge = "tevra::governance::judge";
inline constexpr std::string_view kGovernanceLayout = "tevra::governance::layout";
inline constexpr std::string_view kGovernanceLifecycle = "tevra::governance::lifecycle";
inline constexpr std::string_view kHostChannel = "tevra::host_channel";
inline constexpr std::string_view kLogging = "tevra::logging";
// Not a prefix of the tevra_core::mcp targets below, since the first segments already differ.
inline constexpr std::string_view kMcp = "tevra::mcp";
inline constexpr std::string_view kMemory = "tevra::memory";
inline constexpr std::string_view kModelDiscovery = "tevra::model_discovery";
inline constexpr std::string_view kOtel = "tevra::otel";
inline constexpr std::string_view kPermissions = "tevra::permissions";
inline constexpr std::string_view kPlugins = "tevra::plugins";
inline constexpr std::string_view kProvider = "tevra::provider";
inline constexpr std::string_view kProviderAnthropic = "tevra::provider::anthropic";
inline constexpr std::string_view kProviderHttp = "tevra::provider::http";
// The underscore belongs to the last segment. The constant's name does not show where one segment
// ends and the next begins, so take the text for a directive from the literal.
inline constexpr std::string_view kProviderOpenaiCompat = "tevra::provider::openai_compat";
inline constexpr std::string_view kRouterActivation = "tevra::router_activation";
inline constexpr std::string_view kSession = "tevra::session";
inline constexpr std::string_view kSkills = "tevra::skills";
inline constexpr std::string_view kSpace = "tevra::space";
// The line format test spells this text out by hand, so it does not follow a change made here.
inline constexpr std::string_view kStartup = "tevra::startup";
// From here on the first segment holds an underscore, so "tevra::" is not a prefix of the
// remaining targets. The constants shorten it: kCli for tevra_cli, kCore for tevra_core, kUi for
// tevra_ui.
inline constexpr std::string_view kCliBg = "tevra_cli::bg";
inline constexpr std::string_view kCliBootstrap = "tevra_cli::bootstrap";
inline constexpr std::string_view kCliHeadless = "tevra_cli::headless";
// This is the target in the directive example at the top, not kAgent. The same pairing exists for
// kMemory and kCoreMemory and for kSession and kCoreSession; only "Core" tells them apart at a
// call site.
inline constexpr std::string_view kCoreAgent = "tevra_core::agent";
inline constexpr std::string_view kCoreAgentBgSnapshot = "tevra_core::agent::bg_snapshot";
inline constexpr std::string_view kCoreAgentDispatch = "tevra_core::agent::dispatch";
inline constexpr std::string_view kCoreAsync = "tevra_core::async";
inline constexpr std::string_view kCoreBackgroundFs = "tevra_core::background_fs";
inline constexpr std::string_view kCoreBgMonitor = "tevra_core::bg_monitor";
inline constexpr std::string_view kCoreExport = "tevra_core::export";
inline constexpr std::string_view kCoreHooksRunner = "tevra_core::hooks::runner";
// core/mcp/client.cc logs its events under this target, through a local alias.
inline constexpr std::string_view kCoreMcpClient = "tevra_core::mcp::client";
inline constexpr std::string_view kCoreMcpManager = "tevra_core::mcp::manager";
inline constexpr std::string_view kCoreMcpTransport = "tevra_core::mcp::transport";
inline constexpr std::string_view kCoreMemory = "tevra_core::memory";
inline constexpr std::string_view kCoreSession = "tevra_core::session";
inline constexpr std::string_view kCoreToolsGlob = "tevra_core::tools::glob";
inline constexpr std::string_view kCoreToolsGrep = "tevra_core::tools::grep";
inline constexpr std::string_view kCoreToolsListDir = "tevra_core::tools::list_dir";
inline constexpr std::string_view kCoreToolsRunBash = "tevra_core::tools::run_bash";
inline constexpr std::string_view kCoreToolsSkill = "tevra_core::tools::skill";
inline constexpr std::string_view kCoreToolsSubAgentComm = "tevra_core::tools::sub_agent_comm";
inline constexpr std::string_view kCoreToolsUtil = "tevra_core::tools::util";
inline constexpr std::string_view kCoreToolsWorktree = "tevra_core::tools::worktree";
// The UI targets share the two leading segments tevra_ui::tui and differ only in the third.
inline constexpr std::string_view kUiTuiApp = "tevra_ui::tui::app";
inline constexpr std::string_view kUiTuiClipboard = "tevra_ui::tui::clipboard";
inline constexpr std::string_view kUiTuiLoginModal = "tevra_ui::tui::login_modal";
inline constexpr std::string_view kUiTuiMcpPanelModal = "tevra_ui::tui::mcp_panel_modal";
inline constexpr std::string_view kUiTuiPermissionPickerModal = "tevra_ui::tui::permission_picker_modal";
inline constexpr std::string_view kUiTuiResumePickerModal = "tevra_ui::tui::resume_picker_modal";
inline constexpr std::string_view kUiTuiSpacePickerModal = "tevra_ui::tui::space_picker_modal";
inline constexpr std::string_view kUiTuiUi = "tevra_ui::tui::ui";

}  // namespace tevra::log::targets
