// ports.h -- this machine's serial ports as sysfs describes them, the way
// pyserial's list_ports finds them: ttyUSB and ttyACM with a driver, ttyS
// with a UART behind it, each with its USB vendor and product ids, product,
// manufacturer, serial number and interface where it is a USB device, and
// its /dev/serial/by-id name.  framelink ports and framelink.ports() both
// list through here.
//
// Invariants: reads only; nothing is opened for writing, and a ttyS is
// opened (non-blocking, without becoming the controlling terminal) only to
// ask its UART type when sysfs does not say.
//
// Thread rules: none; no state.  Interpreter lock: the module may call these
// with it released.  Fork: nothing held.
#ifndef FRAMELINK_PORTS_H
#define FRAMELINK_PORTS_H

#include <string>
#include <vector>

// Where the listing looks: "/sys" and "/dev", or both below the folder in
// FRAMELINK_PORTS_ROOT, which tests point at a made-up tree.
struct port_roots {
    std::string sys, dev;
};

struct port_info {
    std::string path;     // the device as listed or as given
    std::string kind;     // "usb VID:PID", "serial", "pty" or "terminal"
    std::string product;  // the USB product string, or ""
    std::string other;    // the /dev/serial/by-id name, or the device a given path leads to
    std::string by_id;    // the /dev/serial/by-id name, or ""
    std::string vid, pid; // the USB ids in hex, or ""
    std::string serial_number, manufacturer, interface; // the USB strings, or ""
    std::string target;   // the device a given path (a link, as socat makes) leads to, or ""
};

port_roots ports_roots();
/* The roots from the environment (FRAMELINK_PORTS_ROOT), else / itself. */

std::vector<port_info> list_ports(const port_roots &roots);
/* This machine's serial ports, in name order (ttyS2 before ttyS10). */

int describe_port(const port_roots &roots, const char *path, port_info *info);
/* Describes the terminal at path (a pty, or a tty sysfs knows).  Returns 0,
   or the errno that says why it can't be listed (ENOTTY for a file that is
   no terminal). */

std::string port_name(const port_info &port);
/* The last part of the path as given: "ttyUSB0" for /dev/ttyUSB0. */

std::string port_description(const port_info &port);
/* What the port is, in a few words, as list_ports' description: the USB
   product (with " - " and the interface when it has one), else the
   device's name. */

long port_id(const std::string &hex);
/* A USB id as port_info holds it ("1a86") as a number, -1 when unknown. */

#endif // FRAMELINK_PORTS_H
