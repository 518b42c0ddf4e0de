#pragma once
// Readable gtest output for exchange results: found by argument-dependent lookup through
// the ExchangeError template argument.
#include <ostream>

#include "ovu/exchange/error.hpp"

namespace ovu::exchange {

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
