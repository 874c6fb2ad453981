'''A fake NetworkManager for python3-dbusmock (run with /usr/bin/python3 -m dbusmock -t <this file>).

It answers the calls the player makes the way NetworkManager's documented D-Bus API does:
saved profiles whose secrets come back only from GetSecrets, devices with State and
ActiveConnection, activation that takes a moment and succeeds, fails (wrong password) or never
completes (network out of reach), and checkpoints that a rollback undoes (each device's active
profile, state and the profile's settings as they were; active connections made since are gone).

Parameters (JSON, -p):
  devices      [{"iface": "wlan0", "type": 2, "profile": "<uuid of the active profile>"}]
  profiles     [{"uuid": ..., "id": ..., "ssid": ..., "psk": ..., "keyMgmt": "wpa-psk"}]
  air          {"<ssid>": "<the password its access point takes>"}: what is in radio range
  permissions  {"org.freedesktop.NetworkManager.<name>": "yes" | "no" | "auth"}
  denyCheckpoints  true: CheckpointCreate is refused as for a user without the permission
The extra method com.velkor.Fake.Describe gives the fake's state as JSON for assertions.
'''

import json

import dbus
import dbus.exceptions
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.NetworkManager'
MAIN_OBJ = '/org/freedesktop/NetworkManager'
MAIN_IFACE = 'org.freedesktop.NetworkManager'
SYSTEM_BUS = True

SETTINGS_OBJ = '/org/freedesktop/NetworkManager/Settings'
SETTINGS_IFACE = 'org.freedesktop.NetworkManager.Settings'
CONNECTION_IFACE = 'org.freedesktop.NetworkManager.Settings.Connection'
DEVICE_IFACE = 'org.freedesktop.NetworkManager.Device'
ACTIVE_IFACE = 'org.freedesktop.NetworkManager.Connection.Active'
CHECKPOINT_IFACE = 'org.freedesktop.NetworkManager.Checkpoint'
FAKE_IFACE = 'com.velkor.Fake'

# Device states (NMDeviceState) and active connection states (NMActiveConnectionState).
DISCONNECTED, PREPARE, CONFIG, NEED_AUTH, ACTIVATED, FAILED = 30, 40, 50, 60, 100, 120
AC_ACTIVATING, AC_ACTIVATED = 1, 2
ACTIVATION_DELAY_MS = 200
SECRET_KEYS = {'802-11-wireless-security': ('psk',)}


def nm_error(name, text):
    return dbus.exceptions.DBusException(text, name='org.freedesktop.NetworkManager.' + name)


def copy_settings(settings):
    '''A plain copy of a{sa{sv}} (copy.deepcopy does not work on dbus types).'''
    return {s: dict(values) for s, values in settings.items()}


def wifi_settings(p):
    sec = {'key-mgmt': dbus.String(p.get('keyMgmt', 'wpa-psk'), variant_level=1)}
    if p.get('psk'):
        sec['psk'] = dbus.String(p['psk'], variant_level=1)
    return {
        'connection': {'id': dbus.String(p.get('id', p['uuid']), variant_level=1),
                       'uuid': dbus.String(p['uuid'], variant_level=1),
                       'type': dbus.String(p.get('type', '802-11-wireless'), variant_level=1),
                       'autoconnect': dbus.Boolean(True, variant_level=1)},
        '802-11-wireless': {'mode': dbus.String('infrastructure', variant_level=1),
                            'ssid': dbus.Array([dbus.Byte(b) for b in p['ssid'].encode()], signature='y', variant_level=1)},
        '802-11-wireless-security': sec,
        'ipv4': {'method': dbus.String('auto', variant_level=1)},
    }


class World:
    def __init__(self, mock, parameters):
        self.mock = mock
        self.air = parameters.get('air', {})
        self.permissions = parameters.get('permissions', {})
        self.deny_checkpoints = parameters.get('denyCheckpoints', False)
        self.profiles = {}      # path -> settings, secrets included
        self.devices = {}       # path -> iface
        self.actives = {}       # path -> (profile path, device path)
        self.checkpoints = {}   # path -> {device path: (state, profile path or None, settings copy or None)}
        self.counter = 0
        self.destroyed = 0
        self.rolled_back = 0

    def next_path(self, kind):
        self.counter += 1
        return '%s/%s/%d' % (MAIN_OBJ, kind, self.counter)

    # Profiles.
    def add_profile(self, settings):
        uuid = str(settings.get('connection', {}).get('uuid', ''))
        if not uuid:
            raise nm_error('Settings.Error.MissingProperty', 'connection.uuid: property is missing')
        if any(str(s['connection']['uuid']) == uuid for s in self.profiles.values()):
            raise nm_error('Settings.Error.InvalidProperty', 'connection.uuid: a connection with this UUID already exists')
        path = self.next_path('Settings')
        self.mock.AddObject(path, CONNECTION_IFACE, {'Unsaved': False, 'Filename': '', 'Flags': dbus.UInt32(0)}, [
            ('GetSettings', '', 'a{sa{sv}}', 'ret = self.world.get_settings(self.path)'),
            ('GetSecrets', 's', 'a{sa{sv}}', 'ret = self.world.get_secrets(self.path, args[0])'),
            ('Update', 'a{sa{sv}}', '', 'self.world.update(self.path, args[0])'),
            ('Delete', '', '', 'self.world.delete(self.path)'),
        ])
        _objects()[path].world = self
        self.profiles[path] = copy_settings(settings)
        self.publish()
        return path

    def profile(self, path):
        if path not in self.profiles:
            raise nm_error('Settings.Error.InvalidConnection', 'connection no longer exists')
        return self.profiles[path]

    def get_settings(self, path):
        out = {}
        for name, values in self.profile(path).items():
            out[name] = {k: v for k, v in values.items() if k not in SECRET_KEYS.get(name, ())}
        return out

    def get_secrets(self, path, setting):
        values = self.profile(path).get(setting, {})
        secrets = {k: values[k] for k in SECRET_KEYS.get(setting, ()) if k in values}
        return {setting: secrets}

    def update(self, path, settings):
        self.profile(path)
        self.profiles[path] = copy_settings(settings)

    def delete(self, path):
        self.profile(path)
        for ac, (prof, dev) in list(self.actives.items()):
            if prof == path:
                self.deactivate(dev)
        del self.profiles[path]
        self.mock.RemoveObject(path)
        self.publish()

    def uuid_of(self, path):
        return str(self.profiles[path]['connection']['uuid']) if path in self.profiles else None

    def ssid_of(self, path):
        return bytes(int(b) for b in self.profiles[path]['802-11-wireless']['ssid']).decode('utf-8', 'replace')

    # Devices and activation.
    def add_device(self, iface, dev_type):
        path = self.next_path('Devices')
        self.mock.AddObject(path, DEVICE_IFACE, {
            'Interface': iface, 'DeviceType': dbus.UInt32(dev_type), 'State': dbus.UInt32(DISCONNECTED),
            'ActiveConnection': dbus.ObjectPath('/')}, [])
        self.devices[path] = iface
        self.publish()
        return path

    def set_device(self, dev, state, active='/'):
        o = _objects()[dev]
        o.Set(DEVICE_IFACE, 'State', dbus.UInt32(state))
        o.Set(DEVICE_IFACE, 'ActiveConnection', dbus.ObjectPath(active))

    def deactivate(self, dev):
        for ac, (prof, d) in list(self.actives.items()):
            if d == dev:
                del self.actives[ac]
                self.mock.RemoveObject(ac)
        self.set_device(dev, DISCONNECTED)
        self.publish()

    def bring_up(self, prof, dev, state):
        self.deactivate(dev)
        ac = self.next_path('ActiveConnection')
        settings = self.profiles[prof]
        self.mock.AddObject(ac, ACTIVE_IFACE, {
            'Connection': dbus.ObjectPath(prof), 'Devices': dbus.Array([dbus.ObjectPath(dev)], signature='o'),
            'Uuid': str(settings['connection']['uuid']), 'Id': str(settings['connection'].get('id', '')),
            'Type': '802-11-wireless', 'SpecificObject': dbus.ObjectPath('/'),
            'State': dbus.UInt32(AC_ACTIVATED if state == ACTIVATED else AC_ACTIVATING)}, [])
        self.actives[ac] = (prof, dev)
        self.set_device(dev, state, ac)
        self.publish()
        return ac

    def activate(self, prof, dev, _specific):
        self.profile(prof)
        if dev not in self.devices:
            raise nm_error('UnknownDevice', 'device not found')
        ac = self.bring_up(prof, dev, PREPARE)
        GLib.timeout_add(ACTIVATION_DELAY_MS, self.settle, ac)
        return ac

    def settle(self, ac):
        '''The radio's answer to an activation: what the air holds decides it.'''
        if ac not in self.actives:
            return False
        prof, dev = self.actives[ac]
        ssid = self.ssid_of(prof)
        if ssid not in self.air:
            self.set_device(dev, CONFIG, ac)  # keeps scanning for a network that is not there
            return False
        psk = str(self.profiles[prof].get('802-11-wireless-security', {}).get('psk', ''))
        if psk != self.air[ssid]:
            # 4-way handshake fails: need-auth, then failed, then disconnected with nothing active.
            self.set_device(dev, FAILED, ac)
            self.deactivate(dev)
            return False
        _objects()[ac].Set(ACTIVE_IFACE, 'State', dbus.UInt32(AC_ACTIVATED))
        self.set_device(dev, ACTIVATED, ac)
        return False

    # Checkpoints.
    def checkpoint_create(self, devices, timeout, flags):
        if self.deny_checkpoints:
            raise nm_error('PermissionDenied', 'Not authorized to checkpoint/rollback')
        devices = [str(d) for d in devices] or list(self.devices)
        for d in devices:
            if d not in self.devices:
                raise nm_error('UnknownDevice', 'device %s does not exist' % d)
            if any(d in cp for cp in self.checkpoints.values()) and not flags & 0x04:
                raise nm_error('InvalidArguments', 'device %s is already in a checkpoint' % d)
        snap = {}
        for d in devices:
            o = _objects()[d]
            ac = str(o.Get(DEVICE_IFACE, 'ActiveConnection'))
            prof = self.actives[ac][0] if ac in self.actives else None
            snap[d] = (int(o.Get(DEVICE_IFACE, 'State')), prof, copy_settings(self.profiles[prof]) if prof else None)
        path = self.next_path('Checkpoint')
        self.mock.AddObject(path, CHECKPOINT_IFACE, {
            'Devices': dbus.Array([dbus.ObjectPath(d) for d in devices], signature='o'),
            'Created': dbus.Int64(0), 'RollbackTimeout': dbus.UInt32(timeout)}, [])
        self.checkpoints[path] = snap
        if timeout:
            GLib.timeout_add(int(timeout) * 1000, self.expire, path)
        return path

    def take_checkpoint(self, path):
        path = str(path)
        if path not in self.checkpoints:
            raise nm_error('InvalidArguments', 'checkpoint %s does not exist' % path)
        snap = self.checkpoints.pop(path)
        self.mock.RemoveObject(path)
        return snap

    def checkpoint_destroy(self, path):
        self.take_checkpoint(path)
        self.destroyed += 1

    def checkpoint_rollback(self, path):
        snap = self.take_checkpoint(path)
        self.rolled_back += 1
        result = {}
        for dev, (state, prof, settings) in snap.items():
            if prof and prof in self.profiles:
                self.profiles[prof] = settings
                self.bring_up(prof, dev, state)
            else:
                self.deactivate(dev)
                self.set_device(dev, state)
            result[dev] = dbus.UInt32(0)
        return dbus.Dictionary(result, signature='su')

    def expire(self, path):
        if path in self.checkpoints:
            self.checkpoint_rollback(path)
        return False

    # Published lists and the test's view.
    def publish(self):
        self.mock.Set(MAIN_IFACE, 'ActiveConnections', dbus.Array([dbus.ObjectPath(a) for a in self.actives], signature='o'))
        self.mock.Set(MAIN_IFACE, 'Devices', dbus.Array([dbus.ObjectPath(d) for d in self.devices], signature='o'))
        _objects()[SETTINGS_OBJ].Set(SETTINGS_IFACE, 'Connections',
                                     dbus.Array([dbus.ObjectPath(p) for p in self.profiles], signature='o'))

    def describe(self):
        active = {}
        for dev, iface in self.devices.items():
            ac = str(_objects()[dev].Get(DEVICE_IFACE, 'ActiveConnection'))
            active[iface] = self.uuid_of(self.actives[ac][0]) if ac in self.actives else None
        profiles = {}
        for path, s in self.profiles.items():
            profiles[self.uuid_of(path)] = {
                'id': str(s['connection'].get('id', '')), 'ssid': self.ssid_of(path),
                'psk': str(s.get('802-11-wireless-security', {}).get('psk', '')),
                'autoconnect': bool(s['connection'].get('autoconnect', True))}
        states = {iface: int(_objects()[dev].Get(DEVICE_IFACE, 'State')) for dev, iface in self.devices.items()}
        return json.dumps({'active': active, 'deviceState': states, 'profiles': profiles,
                           'checkpoints': len(self.checkpoints), 'destroyed': self.destroyed,
                           'rolledBack': self.rolled_back}, sort_keys=True)


def _objects():
    import dbusmock.mockobject
    return dbusmock.mockobject.objects


def load(mock, parameters):
    world = World(mock, parameters)
    mock.world = world
    mock.AddProperties(MAIN_IFACE, {
        'ActiveConnections': dbus.Array([], signature='o'), 'Devices': dbus.Array([], signature='o'),
        'Version': '1.42.4', 'NetworkingEnabled': True, 'WirelessEnabled': True})
    mock.AddMethods(MAIN_IFACE, [
        ('GetDevices', '', 'ao', 'ret = dbus.Array([dbus.ObjectPath(d) for d in self.world.devices], signature="o")'),
        ('GetPermissions', '', 'a{ss}', 'ret = dbus.Dictionary(self.world.permissions, signature="ss")'),
        ('ActivateConnection', 'ooo', 'o', 'ret = self.world.activate(str(args[0]), str(args[1]), str(args[2]))'),
        ('CheckpointCreate', 'aouu', 'o', 'ret = self.world.checkpoint_create(args[0], args[1], args[2])'),
        ('CheckpointDestroy', 'o', '', 'self.world.checkpoint_destroy(args[0])'),
        ('CheckpointRollback', 'o', 'a{su}', 'ret = self.world.checkpoint_rollback(args[0])'),
    ])
    mock.AddMethod(FAKE_IFACE, 'Describe', '', 's', 'ret = self.world.describe()')
    mock.AddObject(SETTINGS_OBJ, SETTINGS_IFACE, {'Connections': dbus.Array([], signature='o'), 'CanModify': True}, [
        ('ListConnections', '', 'ao', 'ret = dbus.Array([dbus.ObjectPath(p) for p in self.world.profiles], signature="o")'),
        ('AddConnection', 'a{sa{sv}}', 'o', 'ret = self.world.add_profile(args[0])'),
    ])
    _objects()[SETTINGS_OBJ].world = world

    by_uuid = {}
    for p in parameters.get('profiles', []):
        by_uuid[p['uuid']] = world.add_profile(wifi_settings(p))
    for d in parameters.get('devices', []):
        dev = world.add_device(d['iface'], d.get('type', 2))
        if d.get('profile'):
            world.bring_up(by_uuid[d['profile']], dev, ACTIVATED)
