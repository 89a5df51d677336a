#!/usr/bin/python3
"""A fake BlueZ for tests: owns org.bluez on a private system bus and plays one adapter with
Bluetooth LE devices that carry the desk device's GATT service.

It speaks just enough of BlueZ's D-Bus API for QtBluetooth's central role: the object manager on
"/", org.bluez.Adapter1 (discovery), org.bluez.Device1 (Connect, Disconnect), GattService1 and
GattCharacteristic1 (WriteValue). Every call of interest is appended, as one JSON object per line,
to the events file given on the command line; each line is written whole and flushed.

Tests steer it through org.tolvo.FakeBluez.Configure(string json) on /org/tolvo/FakeBluez, e.g.

  dbus-send --system --print-reply --dest=org.bluez /org/tolvo/FakeBluez \
      org.tolvo.FakeBluez.Configure string:'{"reset": true, "devices": [...]}'

with these keys, applied in this order:
  reset    true: every device goes, the adapter is back (present, on), the events file is emptied
  adapter  "present" | "absent" | "off"
  devices  the whole list of devices: [{"address", "name" (null: the device advertises no
           name), "visible", "connect", "write"}]; missing keys take their defaults
  device   changes to one device, named by "address" (added when new)
  drop     an address: the device's connection goes down as if it had walked away
  mark     a text written to the events file as {"ev": "mark", "text": ...}

A device's "connect" is "ok", "refuse" (Connect fails with org.bluez.Error.Failed) or "hang" (Connect
never answers); its "write" is "ok", "error" (WriteValue fails with org.bluez.Error.Failed) or
"hang" (WriteValue never answers). A hidden device ("visible": false) is not advertising: scans do
not see it, and a cached entry of it goes away unless it is connected.

  fake_bluez.py --events FILE [--watch PID]...

With --watch it ends (and sends SIGTERM to every watched process that is still there) once any
watched process has gone, so that a killed wrapper leaves nothing behind.
"""

import argparse
import json
import os
import signal
import sys
import time

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.bluez"
ADAPTER_PATH = "/org/bluez/hci0"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
GATT_SERVICE = "org.bluez.GattService1"
GATT_CHAR = "org.bluez.GattCharacteristic1"
CONTROL = "org.tolvo.FakeBluez"
CONTROL_PATH = "/org/tolvo/FakeBluez"

SERVICE_UUID = "4c41555a-4465-7669-6365-000000000001"
RX_CHAR_UUID = "4c41555a-4465-7669-6365-000000000002"

# Cap on one Configure text: tests send a few hundred bytes.
MAX_CONTROL_BYTES = 64 * 1024
# How soon a visible device is reported after discovery starts, and how often it advertises.
FIRST_ADVERT_MS = 300
ADVERT_EVERY_MS = 1000
# How long a connection attempt that succeeds takes (the link layer, then service resolution).
CONNECT_MS = 100
RESOLVE_MS = 100

DEVICE_DEFAULTS = {"name": "Tolvo Controller", "visible": True, "connect": "ok", "write": "ok"}
CONNECT_MODES = ("ok", "refuse", "hang")
WRITE_MODES = ("ok", "error", "hang")


class BluezError(dbus.exceptions.DBusException):
    def __init__(self, name, text):
        super().__init__(text, name="org.bluez.Error." + name)


def string_array(items):
    return dbus.Array(items, signature="s")


def plain(value):
    """A D-Bus value as JSON-ready Python data."""
    if isinstance(value, (dbus.Array, list)):
        if getattr(value, "signature", None) == "y":
            return bytes(value).hex()
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, float)):
        return value + 0
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    return str(value)


class Events:
    def __init__(self, path):
        self.path = path
        self.start = time.monotonic()
        open(path, "w").close()

    def add(self, ev, **fields):
        entry = {"ev": ev, "t": round(time.monotonic() - self.start, 3)}
        entry.update(fields)
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        # One write of the whole line, so a reader never sees half an entry followed by more.
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)

    def clear(self):
        open(self.path, "w").close()


class PropertyObject(dbus.service.Object):
    """An exported object with org.freedesktop.DBus.Properties over its own interface."""

    interface = None

    def __init__(self, fake, path):
        self.fake = fake
        self.path = path
        self.props = {}
        super().__init__(fake.bus, path)

    def properties(self):
        return dbus.Dictionary(self.props, signature="sv")

    def set_props(self, **changed):
        self.props.update(changed)
        self.PropertiesChanged(self.interface, dbus.Dictionary(changed, signature="sv"),
                               string_array([]))

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface != self.interface or name not in self.props:
            raise dbus.exceptions.DBusException(
                "No such property '%s'" % name, name="org.freedesktop.DBus.Error.InvalidArgs")
        return self.props[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        if iface != self.interface:
            return dbus.Dictionary({}, signature="sv")
        return self.properties()

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, iface, name, value):
        if iface != self.interface or name not in self.props:
            raise dbus.exceptions.DBusException(
                "No such property '%s'" % name, name="org.freedesktop.DBus.Error.InvalidArgs")
        self.fake.events.add("Set", path=self.path, name=name, value=plain(value))
        self.set_props(**{name: value})

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, fake):
        self.fake = fake
        super().__init__(fake.bus, "/")

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        out = dbus.Dictionary({}, signature="oa{sa{sv}}")
        for obj in self.fake.exported():
            out[dbus.ObjectPath(obj.path)] = dbus.Dictionary(
                {obj.interface: obj.properties()}, signature="sa{sv}")
        return out

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(PropertyObject):
    interface = ADAPTER

    def __init__(self, fake, powered):
        super().__init__(fake, ADAPTER_PATH)
        self.props = {
            "Address": "00:1A:7D:DA:71:13",
            "AddressType": "public",
            "Name": "tolvo-test",
            "Alias": "tolvo-test",
            "Class": dbus.UInt32(0),
            "Powered": dbus.Boolean(powered),
            "Discoverable": dbus.Boolean(False),
            "DiscoverableTimeout": dbus.UInt32(180),
            "Pairable": dbus.Boolean(False),
            "PairableTimeout": dbus.UInt32(0),
            "Discovering": dbus.Boolean(False),
            "UUIDs": string_array([]),
            "Modalias": "usb:v1D6Bp0246d0542",
            "Roles": string_array(["central", "peripheral"]),
        }

    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, options):
        self.fake.events.add("SetDiscoveryFilter", options=plain(options))

    @dbus.service.method(ADAPTER, out_signature="as")
    def GetDiscoveryFilters(self):
        return string_array(["UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData",
                             "Discoverable", "Pattern"])

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        if not self.props["Powered"]:
            self.fake.events.add("StartDiscovery", outcome="not ready")
            raise BluezError("NotReady", "Resource Not Ready")
        self.fake.events.add("StartDiscovery", outcome="ok")
        if not self.props["Discovering"]:
            self.set_props(Discovering=dbus.Boolean(True))
            self.fake.discovery_started()

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        if not self.props["Discovering"]:
            self.fake.events.add("StopDiscovery", outcome="none started")
            raise BluezError("Failed", "No discovery started")
        self.fake.events.add("StopDiscovery", outcome="ok")
        self.set_props(Discovering=dbus.Boolean(False))

    @dbus.service.method(ADAPTER, in_signature="o")
    def RemoveDevice(self, path):
        self.fake.events.add("RemoveDevice", path=str(path))
        device = self.fake.device_by_path(str(path))
        if device is None:
            raise BluezError("DoesNotExist", "Does Not Exist")
        self.fake.unexport_device(device)


class Characteristic(PropertyObject):
    interface = GATT_CHAR

    def __init__(self, fake, device, service_path):
        super().__init__(fake, service_path + "/char000b")
        self.device = device
        self.props = {
            "UUID": RX_CHAR_UUID,
            "Service": dbus.ObjectPath(service_path),
            "Value": dbus.Array([], signature="y"),
            "Notifying": dbus.Boolean(False),
            "Flags": string_array(["write"]),
            "MTU": dbus.UInt16(247),
        }

    @dbus.service.method(GATT_CHAR, in_signature="aya{sv}", async_callbacks=("reply", "error"))
    def WriteValue(self, value, options, reply, error):
        device = self.device
        entry = {"address": device.address, "char": RX_CHAR_UUID, "hex": bytes(value).hex(),
                 "options": plain(options)}
        if not device.props["Connected"]:
            self.fake.events.add("WriteValue", outcome="not connected", **entry)
            error(BluezError("Failed", "Not connected"))
            return
        mode = device.config["write"]
        self.fake.events.add("WriteValue", outcome=mode, **entry)
        if mode == "ok":
            reply()
        elif mode == "error":
            error(BluezError("Failed", "Operation failed with ATT error: 0x0e"))
        else:
            device.pending.append(("WriteValue", error))

    @dbus.service.method(GATT_CHAR, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        self.fake.events.add("ReadValue", address=self.device.address, options=plain(options))
        raise BluezError("NotPermitted", "Read not permitted")


class GattService(PropertyObject):
    interface = GATT_SERVICE

    def __init__(self, fake, device):
        super().__init__(fake, device.path + "/service000a")
        self.props = {
            "UUID": SERVICE_UUID,
            "Device": dbus.ObjectPath(device.path),
            "Primary": dbus.Boolean(True),
            "Includes": dbus.Array([], signature="o"),
        }


class Device(PropertyObject):
    interface = DEVICE

    def __init__(self, fake, config):
        self.address = config["address"]
        super().__init__(fake, ADAPTER_PATH + "/dev_" + self.address.replace(":", "_"))
        self.config = config
        self.pending = []  # calls that were never answered: (method, error callback)
        self.gatt = []
        self.props = {
            "Address": self.address,
            "AddressType": "random",
            "Paired": dbus.Boolean(False),
            "Bonded": dbus.Boolean(False),
            "Trusted": dbus.Boolean(False),
            "Blocked": dbus.Boolean(False),
            "LegacyPairing": dbus.Boolean(False),
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "UUIDs": string_array([SERVICE_UUID]),
            "Adapter": dbus.ObjectPath(ADAPTER_PATH),
            "RSSI": dbus.Int16(-52),
            "TxPower": dbus.Int16(4),
        }
        self.apply_name()

    def apply_name(self):
        name = self.config["name"]
        if name is None:
            # BlueZ then shows the address, dashed, as the alias.
            self.props.pop("Name", None)
            self.props["Alias"] = self.address.replace(":", "-")
        else:
            self.props["Name"] = name
            self.props["Alias"] = name

    def answer_pending(self, text):
        calls, self.pending = self.pending, []
        for method, error in calls:
            self.fake.events.add(method + " answered", address=self.address, outcome=text)
            error(BluezError("Failed", text))

    def go_down(self):
        for obj in reversed(self.gatt):
            self.fake.root.InterfacesRemoved(dbus.ObjectPath(obj.path),
                                             string_array([obj.interface]))
            obj.remove_from_connection()
        self.gatt = []
        if self.props["ServicesResolved"]:
            self.set_props(ServicesResolved=dbus.Boolean(False))
        if self.props["Connected"]:
            self.set_props(Connected=dbus.Boolean(False))

    @dbus.service.method(DEVICE, async_callbacks=("reply", "error"))
    def Connect(self, reply, error):
        mode = self.config["connect"]
        self.fake.events.add("Connect", address=self.address, outcome=mode)
        if mode == "refuse":
            error(BluezError("Failed", "le-connection-abort-by-local"))
            return
        if mode == "hang":
            self.pending.append(("Connect", error))
            return
        if self.props["Connected"]:
            reply()
            return

        def resolved():
            if not self.props["Connected"]:
                return False
            service = GattService(self.fake, self)
            char = Characteristic(self.fake, self, service.path)
            self.gatt = [service, char]
            for obj in self.gatt:
                self.fake.root.InterfacesAdded(
                    dbus.ObjectPath(obj.path),
                    dbus.Dictionary({obj.interface: obj.properties()}, signature="sa{sv}"))
            self.set_props(ServicesResolved=dbus.Boolean(True))
            return False

        def linked():
            self.set_props(Connected=dbus.Boolean(True))
            reply()
            GLib.timeout_add(RESOLVE_MS, resolved)
            return False

        GLib.timeout_add(CONNECT_MS, linked)

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        self.fake.events.add("Disconnect", address=self.address,
                             connected=bool(self.props["Connected"]))
        self.answer_pending("Operation cancelled by Disconnect")
        self.go_down()

    @dbus.service.method(DEVICE)
    def Pair(self):
        raise BluezError("NotSupported", "Operation is not supported")

    @dbus.service.method(DEVICE)
    def CancelPairing(self):
        raise BluezError("DoesNotExist", "Does Not Exist")


class Fake:
    def __init__(self, bus, events):
        self.bus = bus
        self.events = events
        self.root = Root(self)
        self.adapter = Adapter(self, True)
        self.configs = {}  # address -> device settings, in the order given
        self.devices = {}  # address -> exported Device (seen by a scan, or connected)
        self.adverts = None
        Control(self)

    def exported(self):
        if self.adapter is None:
            return []
        out = [self.adapter]
        for device in self.devices.values():
            out.append(device)
            out.extend(device.gatt)
        return out

    def device_by_path(self, path):
        for device in self.devices.values():
            if device.path == path:
                return device
        return None

    def export_device(self, config):
        device = Device(self, config)
        self.devices[device.address] = device
        self.root.InterfacesAdded(
            dbus.ObjectPath(device.path),
            dbus.Dictionary({DEVICE: device.properties()}, signature="sa{sv}"))

    def unexport_device(self, device):
        device.answer_pending("Device removed")
        device.go_down()
        self.devices.pop(device.address, None)
        self.root.InterfacesRemoved(dbus.ObjectPath(device.path), string_array([DEVICE]))
        device.remove_from_connection()

    def discovering(self):
        return self.adapter is not None and bool(self.adapter.props["Discovering"])

    def discovery_started(self):
        if self.adverts is None:
            GLib.timeout_add(FIRST_ADVERT_MS, self.advertise_once)
            self.adverts = GLib.timeout_add(ADVERT_EVERY_MS, self.advertise)

    def advertise_once(self):
        self.advertise()
        return False

    # While discovery runs, every visible device is reported: new ones appear, known ones
    # send a fresh signal strength, as BlueZ does on each advertisement it receives.
    def advertise(self):
        if not self.discovering():
            self.adverts = None
            return False
        for address, config in self.configs.items():
            if not config["visible"]:
                continue
            device = self.devices.get(address)
            if device is None:
                self.export_device(config)
            else:
                device.set_props(RSSI=dbus.Int16(-50 - int(time.monotonic()) % 8))
        return True

    def sync_devices(self):
        """Brings exported devices in line with their settings after a change."""
        for address, device in list(self.devices.items()):
            config = self.configs.get(address)
            if config is None or (not config["visible"] and not device.props["Connected"]):
                self.unexport_device(device)
                continue
            if device.config is not config or (device.props.get("Name") != config["name"]):
                device.config = config
                device.apply_name()
                device.set_props(Alias=device.props["Alias"])

    def set_adapter(self, state):
        if state == "absent":
            if self.adapter is not None:
                for device in list(self.devices.values()):
                    self.unexport_device(device)
                self.root.InterfacesRemoved(dbus.ObjectPath(ADAPTER_PATH),
                                            string_array([ADAPTER]))
                self.adapter.remove_from_connection()
                self.adapter = None
            return
        powered = state == "present"
        if self.adapter is None:
            self.adapter = Adapter(self, powered)
            self.root.InterfacesAdded(
                dbus.ObjectPath(ADAPTER_PATH),
                dbus.Dictionary({ADAPTER: self.adapter.properties()}, signature="sa{sv}"))
            return
        if bool(self.adapter.props["Powered"]) != powered:
            if not powered:
                for device in list(self.devices.values()):
                    self.unexport_device(device)
                if self.adapter.props["Discovering"]:
                    self.adapter.set_props(Discovering=dbus.Boolean(False))
            self.adapter.set_props(Powered=dbus.Boolean(powered))

    def configure(self, request):
        if request.get("reset"):
            for device in list(self.devices.values()):
                self.unexport_device(device)
            self.configs = {}
            self.set_adapter("present")
            if self.adapter.props["Discovering"]:
                self.adapter.set_props(Discovering=dbus.Boolean(False))
            self.events.clear()
        if "adapter" in request:
            if request["adapter"] not in ("present", "absent", "off"):
                raise ValueError("adapter: present, absent or off")
            self.set_adapter(request["adapter"])
        if "devices" in request:
            self.configs = {}
            for entry in request["devices"]:
                self.add_config(entry)
        if "device" in request:
            self.add_config(request["device"])
        if self.adapter is not None:
            self.sync_devices()
        if "drop" in request:
            device = self.devices.get(request["drop"])
            if device is None:
                raise ValueError("no such device: %s" % request["drop"])
            self.events.add("drop", address=device.address,
                            connected=bool(device.props["Connected"]))
            device.answer_pending("Disconnected")
            device.go_down()
            if not device.config["visible"]:
                self.unexport_device(device)
        if "mark" in request:
            self.events.add("mark", text=str(request["mark"]))

    def add_config(self, entry):
        address = str(entry["address"]).upper()
        config = dict(self.configs.get(address, DEVICE_DEFAULTS))
        config.update({k: v for k, v in entry.items() if k != "address"})
        config["address"] = address
        if config["connect"] not in CONNECT_MODES or config["write"] not in WRITE_MODES:
            raise ValueError("connect: %s; write: %s" % (CONNECT_MODES, WRITE_MODES))
        if config["name"] is not None and not isinstance(config["name"], str):
            raise ValueError("name: a text or null")
        self.configs[address] = config


class Control(dbus.service.Object):
    def __init__(self, fake):
        self.fake = fake
        super().__init__(fake.bus, CONTROL_PATH)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="s")
    def Configure(self, text):
        if len(text) > MAX_CONTROL_BYTES:
            raise dbus.exceptions.DBusException("request too long",
                                                name="org.tolvo.FakeBluez.Error")
        try:
            request = json.loads(text)
            if not isinstance(request, dict):
                raise ValueError("a JSON object is expected")
            self.fake.configure(request)
        except (ValueError, KeyError, TypeError) as e:
            raise dbus.exceptions.DBusException(str(e), name="org.tolvo.FakeBluez.Error")
        return "ok"


def main():
    parser = argparse.ArgumentParser(description="A fake BlueZ for tests.")
    parser.add_argument("--events", required=True)
    parser.add_argument("--watch", type=int, action="append", default=[])
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    fake = Fake(bus, Events(args.events))
    # Taken last: whoever waits for the name finds everything in place.
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)

    def stop(*_):
        loop.quit()
        return False

    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop, None)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, stop, None)
    bus.call_on_disconnection(lambda _: loop.quit())

    def watch():
        gone = [pid for pid in args.watch if not alive(pid)]
        if gone:
            for pid in args.watch:
                if alive(pid):
                    os.kill(pid, signal.SIGTERM)
            loop.quit()
            return False
        return True

    if args.watch:
        GLib.timeout_add(500, watch)
    loop.run()
    # Straight out: the bus may be gone already, and releasing the name at interpreter exit
    # would then only print a traceback.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
