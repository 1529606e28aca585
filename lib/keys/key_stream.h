// The key stream: a 32-bit linear congruential generator whose state starts
// as the key. Every key-dependent choice of both ciphers is one Draw of it,
// so the step, the draw formula and the order of draws are part of both
// enciphered formats.
#pragma once

#include <cstdint>

namespace keys {

inline constexpr std::uint32_t KeyMultiplier = 134775813u; // 0x08088405
inline constexpr std::uint32_t KeyIncrement = 1u;

// An affine map x -> Multiplier * x + Increment (mod 2^32): any number of
// generator steps composes into one of these.
struct KeyStep {
  std::uint32_t Multiplier;
  std::uint32_t Increment;

  constexpr std::uint32_t Apply(std::uint32_t state) const {
    return Multiplier * state + Increment;
  }
};

// The map of `count` generator steps, by repeated squaring of one step.
constexpr KeyStep ComposeSteps(std::uint64_t count) {
  KeyStep result{1u, 0u};
  KeyStep power{KeyMultiplier, KeyIncrement};
  while (count != 0) {
    if ((count & 1u) != 0) {
      result = KeyStep{power.Multiplier * result.Multiplier,
                       power.Multiplier * result.Increment + power.Increment};
    }
    power = KeyStep{power.Multiplier * power.Multiplier,
                    power.Multiplier * power.Increment + power.Increment};
    count >>= 1u;
  }
  return result;
}

struct KeyStream {
  std::uint32_t KeySeed = 0;

  // Advances the state one step, then takes the high half of the new state
  // modulo `n`; Draw(0) is 0 and still advances.
  std::uint16_t Draw(std::uint16_t n) {
    KeySeed = KeySeed * KeyMultiplier + KeyIncrement;
    const auto high = static_cast<std::uint16_t>(KeySeed >> 16u);
    return n == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(high % n);
  }

  // Moves the state on by `count` draws without making them.
  void Skip(std::uint64_t count) { KeySeed = ComposeSteps(count).Apply(KeySeed); }
};

} // namespace keys
