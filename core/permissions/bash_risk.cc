/*
 * Judges a command line by running substring and word tests over its trimmed text in a fixed
 * order, where the first hit returns and sets both level and label. The critical tests stand ahead
 * of the elevated ones, so a line that matches both kinds is reported as critical. Deletions get
 * three passes: a word test on the first target, a search for each "rm -rf /" with its targets
 * resolved, then the wider check from wipe_check.h. No state is kept between calls, but moving a
 * test can change the label or level a command gets.
 */
#include "core/permissions/bash_risk.h"

#include <array>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/wipe_check.h"
#include "core/platform/model_path.h"

namespace tevra::permissions {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool home_or_root_wipe(std::string_view c) {
  std::vector<std::string_view> words = ws_words(c);
  // The words must match exactly and stand first, so "ls && rm -rf /" and "rm -r /" are left to
  // the later tests.
  if (words.size() < 3 || words[0] != "rm" || words[1] != "-rf") return false;
  std::vector<std::string_view> rest_words(words.begin() + 2, words.end());
  // Joining with single spaces evens out runs of blanks, so the prefix test below needs to look
  // for one space only.
  std::string rest = base::join(rest_words, " ");
  static constexpr std::array<std::string_view, 7> kTargets{"/", "$HOME", "~", "~/", "/home", "/Users", "*"};
  for (std::string_view t : kTargets) {
    if (rest == t) return true;
    // The character after the target must end it or go below it: "~/project" hits through "~"
    // followed by "/", while "/var/lib" does not hit through "/" because "v" follows.
    if (rest.size() > t.size() && rest.starts_with(t) && (rest[t.size()] == ' ' || rest[t.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool ends_target(char c) {
  return is_space(c) || c == ';' || c == '&' || c == '|' || c == ')' || c == '(' || c == '`' || c == '<' || c == '>';
}

// One "rm -rf /..." occurrence is harmless only when everything it deletes stays strictly inside
// /tmp after "." and ".." are resolved; "/tmp/../etc" leaves it, and so does a "~" or "$" word.
bool occurrence_stays_in_tmp(std::string_view c, std::size_t target_start) {
  std::size_t i = target_start;
  while (i < c.size()) {
    while (i < c.size() && (c[i] == ' ' || c[i] == '\t')) ++i;
    // A separator ends this command's targets, so in "rm -rf /tmp/a; ls /" the last "/" is not
    // judged as something to delete.
    if (i >= c.size() || ends_target(c[i])) break;
    std::size_t start = i;
    while (i < c.size() && !ends_target(c[i])) ++i;
    std::string_view word = c.substr(start, i - start);
    // The text alone does not tell where such a word leads, so it counts as leaving /tmp.
    if (word.starts_with("~") || contains(word, "$")) return false;
    if (word.starts_with("/")) {
      std::string norm = platform::normalize_lexically(word);
      // The trailing slash in the prefix matters: "/tmp" itself and "/tmpfoo" both fail here,
      // while "/tmp/x" passes. Relative words reach neither test and do not change the answer.
      if (!norm.starts_with("/tmp/")) return false;
    }
  }
  return true;
}

bool rm_rf_root(std::string_view c) {
  static constexpr std::string_view kNeedle = "rm -rf /";
  for (std::size_t pos = c.find(kNeedle); pos != std::string_view::npos; pos = c.find(kNeedle, pos + 1)) {
    // The needle's last character is the "/" that opens the first target, so the scan starts on
    // it, 7 characters after pos. A harmless occurrence does not end the search: "rm -rf /tmp/x &&
    // rm -rf /etc" is caught on its second one.
    if (!occurrence_stays_in_tmp(c, pos + kNeedle.size() - 1)) return true;
  }
  return false;
}

std::string without_spaces(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch != ' ') out.push_back(ch);
  }
  return out;
}

}  // namespace

std::optional<RiskAssessment> bash_risk_classify(std::string_view command) {
  const std::string_view c = base::trim_ws(command);
  if (c.empty()) return std::nullopt;
  const std::vector<std::string_view> words = ws_words(c);
  const std::string_view first = words.empty() ? std::string_view() : words[0];
  // The label is kept as a view, so pass string literals here; a temporary string would leave the
  // result dangling.
  auto critical = [](std::string_view label) { return RiskAssessment{RiskLevel::kCritical, label}; };
  auto elevated = [](std::string_view label) { return RiskAssessment{RiskLevel::kElevated, label}; };

  if (home_or_root_wipe(c)) return critical("recursive force delete on home/root");
  if (rm_rf_root(c)) return critical("rm -rf /");
  // Runs after the two text tests so that they keep their own labels, and covers spellings they do
  // not match, such as "find / -delete".
  if (wipes_home_or_root(c)) return critical("recursive force delete on home/root");
  // Lowercasing lets "-R" and "CHMOD --RECURSIVE" match; the tests after this one go back to c and
  // are case-sensitive.
  const std::string lower = base::ascii_lowercase(c);
  if (contains(lower, "chmod") && contains(lower, "777") && (contains(lower, "-r") || contains(lower, "--recursive"))) {
    return critical("chmod -R 777");
  }
  if (contains(c, "mkfs")) return critical("mkfs (filesystem format)");
  if (contains(c, "dd ") && contains(c, "of=/dev/")) return critical("dd of=/dev/*");
  if (contains(c, ">") && (contains(c, "/dev/sd") || contains(c, "/dev/nvme") || contains(c, "/dev/disk"))) {
    return critical("redirect to raw block device");
  }
  if (first == "shutdown" || first == "reboot" || first == "halt" || first == "poweroff") {
    return critical("system power state change");
  }
  // Spaces are dropped first so that ":(){ :|:& };:" and its compact form compare equal.
  if (contains(without_spaces(c), ":(){:|:&};:")) return critical("fork bomb");
  if (contains(c, "git push") && (contains(c, "--force") || contains(c, "-f")) &&
      (contains(c, "main") || contains(c, "master"))) {
    return elevated("force-push (potentially to main/master)");
  }
  if ((contains(c, "curl ") || contains(c, "wget ")) &&
      (contains(c, "| sh") || contains(c, "| bash") || contains(c, "|sh") || contains(c, "|bash"))) {
    return elevated("piping remote download to shell");
  }
  // From here on the order picks between elevated labels: "sudo docker rm -f web" is reported as
  // sudo.
  if (first == "sudo") return elevated("sudo");
  if (contains(c, "npm publish") || contains(c, "cargo publish") || contains(c, "twine upload")) {
    return elevated("package publish");
  }
  // Anchored to the start of the command, unlike the substring tests around it.
  if (c.starts_with("docker rm -f") || c.starts_with("docker volume rm")) return elevated("docker resource removal");
  if (contains(c, "git clean") && (contains(c, "-f") || contains(c, "-d") || contains(c, "-x"))) {
    return elevated("git clean (will remove untracked files)");
  }
  if (contains(c, "git reset") && contains(c, "--hard")) return elevated("git reset --hard");
  return std::nullopt;
}

}  // namespace tevra::permissions
