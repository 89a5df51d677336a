#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/events.h"
#include "platform/ble_central.h"

namespace tolvo {

// GATT service of the desk device (the link neither scans nor filters by it).
inline constexpr const char* SERVICE_UUID = "4c41555a-4465-7669-6365-000000000001";
// The characteristic the records are written to.
inline constexpr const char* RX_CHAR_UUID = "4c41555a-4465-7669-6365-000000000002";
// Failed cycles in a row under the configured name before one cycle probes the factory name.
inline constexpr int BLE_FALLBACK_AFTER = 3;
inline constexpr std::size_t _BLE_CHUNK = 240;
inline constexpr double BLE_SCAN_TIME = 10.0;
inline constexpr double BLE_CONNECT_TIMEOUT = 15.0;

// Scans for BLE_SCAN_TIME seconds and returns the first device seen whose advertised name is
// exactly `name` (case counts; nameless entries never match), or nothing. Without a name it
// scans for configured_device_name(). Scan failures (no adapter) reach the caller.
std::optional<BleDevice> find_device(const std::optional<std::string>& name = std::nullopt,
                                     const Event* interrupt = nullptr);

// Sends one record: its text and a line feed, in slices of _BLE_CHUNK bytes written with
// response to RX_CHAR_UUID, each acknowledged before the next.
void _ble_write(BleConnection& client, const std::string& payload);

// The Bluetooth LE link loop. Runs its own event loop on the calling thread (a Qt thread of a
// process with a QCoreApplication) and returns only when stop_event or reload_event (either
// may be null) is set. Errors it does not handle (no adapter, adapter off, settings that
// cannot be read for the scan name) leave it as exceptions.
void run_ble(bool demo_mode, const std::optional<std::string>& token, Event* stop_event,
             Event* wake_event, Event* reload_event);

// Tests: every real-time wait of the link (scan, connect time-out, ticks, pauses) is
// multiplied by `scale`; 1.0 restores real time. Ticks still count as TICK seconds each.
void _set_ble_time_scale_for_testing(double scale);
// Tests: where the link's records come from instead of demo_payload / build_payload; an empty
// function restores those.
void _set_ble_record_source_for_testing(std::function<std::string()> source);

}  // namespace tolvo
