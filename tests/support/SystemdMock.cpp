#include "tests/support/SystemdMock.h"

namespace orvik::test {

namespace {
constexpr const char* Manager = "org.freedesktop.systemd1.Manager";
constexpr const char* Control = "org.freedesktop.DBus.Mock";

constexpr const char* NoSuchUnit =
    "    raise dbus.exceptions.DBusException('Unit %s not found.' % n, "
    "name='org.freedesktop.systemd1.NoSuchUnit')\n";

constexpr const char* LoadUnit =
    "n = str(args[0])\n"
    "if n not in self.units:\n"
    "%s"
    "ret = dbus.ObjectPath(self.units[n])\n";

// A start or stop: the unit goes to its pending state and a job object stands until the change is
// done; without a transition the change is done at once and the job is gone by the reply.
constexpr const char* QueueJob =
    "from gi.repository import GLib\n"
    "n = str(args[0])\n"
    "refusal = getattr(self, 'refusals', {}).get('%s', '')\n"
    "if refusal:\n"
    "    raise dbus.exceptions.DBusException(refusal, name='org.freedesktop.DBus.Error.AccessDenied')\n"
    "if n not in self.units:\n"
    "%s"
    "u = objects[self.units[n]]\n"
    "self.next_job_id += 1\n"
    "job = '/org/freedesktop/systemd1/job/%%d' %% self.next_job_id\n"
    "ms = getattr(self, 'transitions', {}).get(n, 0)\n"
    "if ms == 0:\n"
    "    u.UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': '%s'})\n"
    "else:\n"
    "    u.UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': '%s'})\n"
    "    self.AddObject(job, 'org.freedesktop.systemd1.Job', {'State': 'running'}, [])\n"
    "    def done(u=u, job=job, self=self):\n"
    "        u.UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': '%s'})\n"
    "        self.RemoveObject(job)\n"
    "        return False\n"
    "    if ms > 0:\n"
    "        GLib.timeout_add(ms, done)\n"
    "ret = dbus.ObjectPath(job)\n";

constexpr const char* SetUnitCode =
    "n, active, load, ms, tmo = [str(a) for a in args]\n"
    "path = '/org/freedesktop/systemd1/unit/'\n"
    "for c in n:\n"
    "    path += c if c.isascii() and c.isalnum() else '_%02x' % ord(c)\n"
    "if n not in self.units:\n"
    "    self.units[n] = path\n"
    "    self.AddObject(path, 'org.freedesktop.systemd1.Unit', {'Id': n, 'LoadState': load, "
    "'ActiveState': active, 'LoadError': dbus.Struct(('', ''), signature='ss')}, [])\n"
    "    if int(tmo) > 0:\n"
    "        objects[path].AddProperties('org.freedesktop.systemd1.Service', "
    "{'TimeoutStartUSec': dbus.UInt64(int(tmo)), 'TimeoutStopUSec': dbus.UInt64(int(tmo))})\n"
    "error = ('org.freedesktop.systemd1.NoSuchUnit', 'Unit %s not found.' % n) if load == 'not-found' "
    "else ('', '')\n"
    "objects[path].UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': active, "
    "'LoadState': load})\n"
    "objects[path].props['org.freedesktop.systemd1.Unit']['LoadError'] = dbus.Struct(error, signature='ss')\n"
    "self.transitions = getattr(self, 'transitions', {})\n"
    "self.transitions[n] = int(ms)\n";

// Every unit the test made, as systemd lists them; a refusal set for "ListUnits" answers with it.
constexpr const char* ListUnitsCode =
    "refusal = getattr(self, 'refusals', {}).get('ListUnits', '')\n"
    "if refusal:\n"
    "    raise dbus.exceptions.DBusException(refusal, name='org.freedesktop.DBus.Error.AccessDenied')\n"
    "ret = []\n"
    "for n, p in self.units.items():\n"
    "    u = objects[p].props['org.freedesktop.systemd1.Unit']\n"
    "    ret.append(dbus.Struct((n, '', u['LoadState'], u['ActiveState'], '', '', dbus.ObjectPath(p), "
    "dbus.UInt32(0), '', dbus.ObjectPath('/')), signature='ssssssouso'))\n";

// The unit files the test installed, as systemd lists them: the file's path and its state.
constexpr const char* ListUnitFilesCode =
    "refusal = getattr(self, 'refusals', {}).get('ListUnitFiles', '')\n"
    "if refusal:\n"
    "    raise dbus.exceptions.DBusException(refusal, name='org.freedesktop.DBus.Error.AccessDenied')\n"
    "ret = []\n"
    "for n, state in getattr(self, 'unit_files', {}).items():\n"
    "    ret.append(dbus.Struct(('/usr/lib/systemd/system/' + n, state), signature='ss'))\n";

constexpr const char* SetUnitFileCode =
    "self.unit_files = getattr(self, 'unit_files', {})\n"
    "self.unit_files[str(args[0])] = str(args[1])\n";

constexpr const char* SetRefusalCode =
    "self.refusals = getattr(self, 'refusals', {})\n"
    "self.refusals[str(args[0])] = str(args[1])\n";

std::string Format(const char* pattern, std::initializer_list<std::string> parts) {
    std::string out;
    auto next = parts.begin();
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && next != parts.end()) {
            out += *next++;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}
}  // namespace

TSystemdMock::TSystemdMock() : TDbusMock("systemd", "org.freedesktop.systemd1", "/org/freedesktop/systemd1") {
    AddMethod(Manager, "LoadUnit", "s", "o", Format(LoadUnit, {NoSuchUnit}));
    AddMethod(Manager, "StartUnit", "ss", "o",
              Format(QueueJob, {"StartUnit", NoSuchUnit, "active", "activating", "active"}));
    AddMethod(Manager, "StopUnit", "ss", "o",
              Format(QueueJob, {"StopUnit", NoSuchUnit, "inactive", "deactivating", "inactive"}));
    AddMethod(Manager, "ListUnits", "", "a(ssssssouso)", ListUnitsCode);
    AddMethod(Manager, "ListUnitFiles", "", "a(ss)", ListUnitFilesCode);
    AddMethod(Control, "SetUnit", "sssss", "", SetUnitCode);
    AddMethod(Control, "SetUnitFile", "ss", "", SetUnitFileCode);
    AddMethod(Control, "SetRefusal", "ss", "", SetRefusalCode);
}

void TSystemdMock::SetUnit(const std::string& name, const std::string& activeState,
                           const std::string& loadState, int transitionMs, unsigned long long timeoutUs) {
    Call(Control, "SetUnit",
         {name, activeState, loadState, std::to_string(transitionMs), std::to_string(timeoutUs)});
}

void TSystemdMock::SetUnitFile(const std::string& name, const std::string& state) {
    Call(Control, "SetUnitFile", {name, state});
}

void TSystemdMock::SetRefusal(const std::string& method, const std::string& message) {
    Call(Control, "SetRefusal", {method, message});
}

std::vector<TMockCall> TSystemdMock::UnitCalls() {
    std::vector<TMockCall> calls;
    for (TMockCall& call : GetCalls())
        if (call.Method == "LoadUnit" || call.Method == "StartUnit" || call.Method == "StopUnit")
            calls.push_back(std::move(call));
    return calls;
}

}  // namespace orvik::test
