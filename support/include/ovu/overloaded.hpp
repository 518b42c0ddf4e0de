#pragma once
// Builds one visitor for std::visit out of several lambdas.
namespace ovu {
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
}  // namespace ovu
