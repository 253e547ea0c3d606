// ports.cpp -- the serial port listing behind ports.h.
#include "ports.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The variable is put in front of both roots: a value of /tmp/tree gives /tmp/tree/sys and
// /tmp/tree/dev. Unset and empty both give the plain /sys and /dev; the null test is needed
// because a std::string can't be made from a null pointer.
port_roots ports_roots()
{
    const char *root = std::getenv("FRAMELINK_PORTS_ROOT");
    const std::string base = root != nullptr ? root : "";
    return {base + "/sys", base + "/dev"};
}

namespace {

// The path with its symlinks resolved, or "" when that fails, as it does for a missing file;
// describe_tty and describe_port read "" as "not there". realpath allocates the buffer itself when
// given a null one, so it must go back through free.
std::string real_path(const std::string &path)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// access follows symlinks, so a link that leads nowhere counts as missing.
bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The first line of a small file (a sysfs attribute), "" when it can't be read.
std::string read_attribute(const std::string &path)
{
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "re")) {
        char buffer[256];
        // At most 255 characters are taken; the rest of a longer line is dropped.
        if (std::fgets(buffer, sizeof buffer, file) != nullptr)
            text = buffer;
        std::fclose(file);
    }
    // An attribute holding only spaces or a newline ends up as "", the same as one that can't be
    // read.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The names in a folder, sorted, without . and ..
std::vector<std::string> folder_names(const std::string &path)
{
    std::vector<std::string> names;
    // A folder that can't be opened gives an empty list, so a machine without /dev/serial/by-id
    // still gets its ports listed.
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    // readdir promises no order; list_ports relies on this sort to choose the same by-id link each
    // time.
    std::sort(names.begin(), names.end());
    return names;
}

// Fills kind and product for the tty NAME from sysfs: the USB device is the
// nearest folder above the tty's device that has idVendor.
void describe_tty(const port_roots &roots, const std::string &name, port_info *info)
{
    const std::string device = roots.sys + "/class/tty/" + name + "/device";
    std::string folder = real_path(device);
    // A tty without a device link is a plain "terminal". "serial" stands unless the walk below
    // meets a USB device.
    info->kind = folder.empty() ? "terminal" : "serial";
    std::string interface_folder; // the folder below the USB device: its interface
    // Looks at the device folder and up to three above it, and not at the sysfs root itself. For a
    // ttyUSB0 at .../1-2/1-2:1.0/ttyUSB0 the third round reaches 1-2, which has idVendor, with
    // 1-2:1.0 remembered as the interface. An empty folder skips the loop.
    for (int up = 0; up < 4 && folder.size() > roots.sys.size(); ++up) {
        const std::string vendor = read_attribute(folder + "/idVendor");
        if (!vendor.empty()) {
            info->vid = vendor;
            info->pid = read_attribute(folder + "/idProduct");
            info->kind = "usb " + info->vid + ":" + info->pid;
            info->product = read_attribute(folder + "/product");
            info->serial_number = read_attribute(folder + "/serial");
            info->manufacturer = read_attribute(folder + "/manufacturer");
            if (!interface_folder.empty())
                info->interface = read_attribute(interface_folder + "/interface");
            return;
        }
        interface_folder = folder;
        folder.erase(folder.rfind('/'));
    }
}

// The tty names the listing takes: ttyUSB<n>, ttyACM<n>, ttyS<n>.  Returns
// the length of the prefix, 0 for another name.
size_t listed_prefix(const std::string &name)
{
    // The whole rest of the name must be digits: ttyUSB12 gives 6, while ttyS and ttySAC0 give 0.
    for (const char *prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
        const size_t length = std::strlen(prefix);
        if (name.compare(0, length, prefix) == 0 && name.size() > length &&
            name.find_first_not_of("0123456789", length) == std::string::npos)
            return length;
    }
    return 0;
}

// A ttyS has a UART behind it, not the placeholder the 8250 driver makes for
// every port it might have: its type (sysfs, else TIOCGSERIAL) is known.
bool has_uart(const port_roots &roots, const std::string &name)
{
    const std::string type = read_attribute(roots.sys + "/class/tty/" + name + "/type");
    // When sysfs tells the type, the device is never opened.
    if (!type.empty())
        return std::atoi(type.c_str()) != PORT_UNKNOWN;
    // O_NONBLOCK keeps the open from waiting for a carrier signal. A port that can't be opened,
    // for want of permission say, counts as having no UART and is left out of the listing.
    const int fd = open((roots.dev + "/" + name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    serial_struct serial{};
    const bool known = ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.type != PORT_UNKNOWN;
    close(fd);
    return known;
}

} // namespace

std::vector<port_info> list_ports(const port_roots &roots)
{
    // The links are resolved once here, so each port below needs only string comparisons.
    std::vector<std::pair<std::string, std::string>> by_id; // (device, link)
    const std::string by_id_folder = roots.dev + "/serial/by-id";
    for (const std::string &name : folder_names(by_id_folder))
        by_id.emplace_back(real_path(by_id_folder + "/" + name), by_id_folder + "/" + name);

    std::vector<std::string> names;
    for (const std::string &name : folder_names(roots.sys + "/class/tty")) {
        const size_t prefix = listed_prefix(name);
        if (prefix == 0 || !exists(roots.sys + "/class/tty/" + name + "/device/driver") ||
            !exists(roots.dev + "/" + name))
            continue;
        // Asked last, since has_uart may have to open the device.
        if (name.compare(0, prefix, "ttyS") == 0 && !has_uart(roots, name))
            continue;
        names.push_back(name);
    }
    // Sorts by prefix, then by number: ttyS2 gives ("ttyS", 2) and comes before ("ttyS", 10),
    // where comparing plain strings would put ttyS10 first. The names all passed listed_prefix, so
    // digits follow the prefix.
    auto key = [](const std::string &name) {
        const size_t prefix = listed_prefix(name);
        return std::make_pair(name.substr(0, prefix), std::atol(name.c_str() + prefix));
    };
    std::sort(names.begin(), names.end(),
              [&](const std::string &a, const std::string &b) { return key(a) < key(b); });

    std::vector<port_info> ports;
    for (const std::string &name : names) {
        port_info info;
        info.path = roots.dev + "/" + name;
        describe_tty(roots, name, &info);
        const std::string real = real_path(info.path);
        // With several links to one device the first in name order wins, as other is no longer
        // empty for the next.
        for (const auto &[device, link] : by_id)
            if (device == real && info.other.empty())
                info.other = info.by_id = link;
        ports.push_back(info);
    }
    return ports;
}

namespace {

constexpr unsigned pty_slave_major_first = 136; // the kernel's UNIX98 pty slaves
constexpr unsigned pty_slave_major_last = 143;

} // namespace

// Fields that aren't found are not cleared, so info should come in fresh. It may be partly filled
// when ENOTTY is returned.
int describe_port(const port_roots &roots, const char *path, port_info *info)
{
    struct stat st;
    // stat follows links, so the type and device number are those of the device, not of a link to
    // it.
    if (stat(path, &st) != 0)
        return errno;
    if (!S_ISCHR(st.st_mode))
        return ENOTTY;
    info->path = path;
    const std::string real = real_path(path);
    if (real != path)
        info->other = info->target = real;
    const unsigned device_major = major(st.st_rdev);
    // A pty is told by its major number alone, without asking sysfs.
    if (device_major >= pty_slave_major_first && device_major <= pty_slave_major_last) {
        info->kind = "pty";
        return 0;
    }
    // sysfs has a link for each character device by number: major 188, minor 0 gives
    // dev/char/188:0.
    const std::string node = roots.sys + "/dev/char/" + std::to_string(device_major) + ":" +
                             std::to_string(minor(st.st_rdev));
    const std::string subsystem = real_path(node + "/subsystem");
    // "/class/tty" is 10 characters long. The size test must come first, or size() - 10 would wrap
    // around for a short or empty string and compare would throw.
    if (subsystem.size() < 10 || subsystem.compare(subsystem.size() - 10, 10, "/class/tty") != 0)
        return ENOTTY;
    // The link leads to the tty's own folder, whose last part is the name describe_tty needs; a
    // given path may have another name.
    const std::string tty = real_path(node);
    describe_tty(roots, tty.substr(tty.rfind('/') + 1), info);
    return 0;
}


std::string port_name(const port_info &port)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
    return port.path.substr(port.path.rfind('/') + 1);
}

std::string port_description(const port_info &port)
{
    if (!port.product.empty())
        return port.interface.empty() ? port.product : port.product + " - " + port.interface;
    return port_name(port);
}

long port_id(const std::string &hex)
{
    char *end = nullptr;
    const long value = std::strtol(hex.c_str(), &end, 16);
    // The whole string must be hex: "1a86" gives 6790, "1a8x" gives -1. The empty string needs its
    // own test, since strtol stops at its end at once and would pass it as 0.
    return hex.empty() || *end != '\0' ? -1 : value;
}
