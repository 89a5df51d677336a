#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/json.h"

namespace tolvo {

inline constexpr std::size_t SERIAL_CHUNK = 48;           // bytes per write
inline constexpr double SERIAL_INTER_CHUNK_DELAY = 0.02;  // seconds after each chunk

// The device path of the desk device's port: first a port with Espressif's USB identifiers,
// else one whose description or manufacturer names it; absent when none is attached.
std::optional<std::string> find_serial_port();

// The USB serial link loop: finds/opens the port, sends one record per poll, waits in ticks,
// reconnects. Returns only when stop_event or reload_event (either may be null) is set.
// `token` is the start-up token handed to build_payload (absent in demo mode).
void run_serial(const std::string& port_or_auto, int baud, bool demo_mode,
                const std::optional<std::string>& token, Event* stop_event, Event* wake_event,
                Event* reload_event);

// Seconds between two records: the poll_interval setting cut to a whole number, never below 5.
long long _serial_interval(const Json& cfg);

// Replaces where the link's records come from (tests only); an empty function restores
// demo_payload / build_payload.
void _set_serial_record_source_for_testing(std::function<std::string()> source);

}  // namespace tolvo
