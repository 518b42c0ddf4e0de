#pragma once
// Shared by the exchange tests: readable gtest output for exchange results (found by
// argument-dependent lookup through the ExchangeError template argument) and the expected
// schedule error.
#include <ostream>
#include <string_view>

#include "ovu/exchange/error.hpp"

namespace ovu::exchange {

inline ExchangeError schedule_error(std::string_view text) { return ExchangeError::Schedule{text}; }

inline void PrintTo(const Status& status, std::ostream* os) {
  if (status) {
    *os << "Ok";
  } else {
    *os << "Err(" << status.error() << ')';
  }
}

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result) {
    *os << "Ok(" << ::testing::PrintToString(*result) << ')';
  } else {
    *os << "Err(" << result.error() << ')';
  }
}

inline void PrintTo(const std::unexpected<ExchangeError>& error, std::ostream* os) {
  *os << "Err(" << error.error() << ')';
}

}  // namespace ovu::exchange
