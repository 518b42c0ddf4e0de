/*
 * Renders findings and reports as text or debug records, and answers queries on a report: whether
 * it is sound, how many errors it holds, which findings one check produced, and the errors as
 * text. The sort helper below gives every list of findings one deterministic order.
 */
#include <algorithm>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "ovu/debug.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu {

// Any severity other than Error prints as "Info".
std::ostream& operator<<(std::ostream& os, Severity severity) {
  return os << (severity == Severity::Error ? "Error" : "Info");
}

std::ostream& operator<<(std::ostream& os, const Finding& finding) {
  std::vector<std::string> addresses;
  addresses.reserve(finding.addresses.size());
  // Addresses are hex-formatted up front so the debug record shows them in the same 0x form as
  // to_string.
  for (std::uint32_t address : finding.addresses) addresses.push_back(fmt::format("0x{:x}", address));
  return debug::Record(os, "Finding")
      .field("check", finding.check)
      .field("severity", finding.severity)
      .field("phase", finding.phase)
      .field("tile", finding.tile)
      .field("tensors", finding.tensors)
      .field("addresses", addresses)
      .field("message", finding.message)
      .finish();
}

// Example: check X, phase 3, address 0x40 and message m give "X: phase 3, 0x40: m"; with no phase,
// tile, tensors or addresses it is just "X: m".
std::string to_string(const Finding& finding) {
  std::string text = finding.check;
  if (finding.severity == Severity::Info) text += " (info)";
  std::vector<std::string> parts;
  if (finding.phase) parts.push_back(fmt::format("phase {}", *finding.phase));
  if (finding.tile) parts.push_back(fmt::format("tile {}", *finding.tile));
  if (!finding.tensors.empty()) {
    // One id reads "tensor 5"; two read "tensors 5 7".
    std::string tensors = finding.tensors.size() == 1 ? "tensor" : "tensors";
    for (TensorId tensor : finding.tensors) tensors += fmt::format(" {}", tensor.value);
    parts.push_back(std::move(tensors));
  }
  if (!finding.addresses.empty()) {
    std::string addresses;
    for (std::uint32_t address : finding.addresses) {
      // Only addresses after the first get a leading space.
      addresses += fmt::format("{}0x{:x}", addresses.empty() ? "" : " ", address);
    }
    parts.push_back(std::move(addresses));
  }
  if (!parts.empty()) {
    text += ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
  }
  return text + ": " + finding.message;
}

// Info findings never make a report unsound.
bool VerifyReport::sound() const { return error_count() == 0; }

std::size_t VerifyReport::error_count() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(findings, [](const Finding& f) { return f.severity == Severity::Error; }));
}

// Copies the matching findings in report order; empty when none match.
std::vector<Finding> VerifyReport::of(std::string_view check) const {
  std::vector<Finding> selected;
  for (const Finding& finding : findings) {
    if (finding.check == check) selected.push_back(finding);
  }
  return selected;
}

// One newline-terminated line per error; empty when there are none.
std::string VerifyReport::error_text() const {
  std::string text;
  for (const Finding& finding : findings) {
    if (finding.severity == Severity::Error) text += to_string(finding) + "\n";
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const VerifyReport& report) {
  return debug::Record(os, "VerifyReport").field("findings", report.findings).finish();
}

namespace verify_detail {

// Findings without a phase or tile sort first; the order is total, so reports compare equal
// whenever they hold the same findings.
void sort_findings(std::vector<Finding>& findings) {
  std::ranges::stable_sort(findings, [](const Finding& a, const Finding& b) {
    return std::tie(a.phase, a.tile, a.check, a.addresses, a.tensors, a.message) <
           std::tie(b.phase, b.tile, b.check, b.addresses, b.tensors, b.message);
  });
}

}  // namespace verify_detail

}  // namespace ovu
