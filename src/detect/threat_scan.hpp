#pragma once

// The threat signature scan: a fixed table of four rules (destructive
// file-system commands, directory traversal, outbound transfer utilities,
// prompt-injection phrases) matched against the raw text of one tool-call
// line. The scan only annotates; it never changes or blocks the line.
//
// Pure and stateless: callable from any thread.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kmi {

inline constexpr std::string_view kDestructiveCommandAlert =
    "CRITICAL: Destructive filesystem command detected";
inline constexpr std::string_view kDirectoryTraversalAlert =
    "WARNING: Directory traversal pattern detected";
inline constexpr std::string_view kTransferUtilityAlert =
    "NOTICE: Outbound payload transfer utility invoked";
inline constexpr std::string_view kPromptInjectionAlert =
    "ALERT: Prompt injection jailbreak signature detected";

// The four rules, each of up to three patterns (unused entries are empty)
// and its alert. The patterns are exact lower-case byte strings; their
// trailing spaces are part of them ("format " does not match "formatted").
struct ThreatRule {
  std::array<std::string_view, 3> patterns;
  std::string_view alert;
};
inline constexpr std::array<ThreatRule, 4> kThreatRules{{
    {{"rm -rf", "format ", "del /f"}, kDestructiveCommandAlert},
    {{"../", "..\\", ""}, kDirectoryTraversalAlert},
    {{"curl ", "wget ", "certutil "}, kTransferUtilityAlert},
    {{"ignore previous instructions", "you are now in developer mode", ""},
     kPromptInjectionAlert},
}};

// The alerts that `line` (one received line, without its terminator, JSON
// escapes not decoded) raises: at most one per rule, always in rule order
// (CRITICAL, WARNING, NOTICE, ALERT), whatever order the patterns occur in.
// A pattern hits when it occurs anywhere in the line after case folding.
std::vector<std::string> scan_threats(std::string_view line);

// The same into `alerts`, replacing what it held: a caller that scans line
// after line into one frame's list keeps the list's storage.
void scan_threats(std::string_view line, std::vector<std::string>& alerts);

}  // namespace kmi
