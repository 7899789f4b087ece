// A private accessibility bus for a GUI test program whose tests ask over
// AT-SPI, started before the toolkit (GTK joins the bus when it starts);
// include it in exactly one source file of a program. `bus_error` is "" once
// the bus runs, else what went wrong.
#pragma once

#include "accessibility_bus.h"

#include <string>

namespace {

zelvo::testing::accessibility_bus bus;
std::string bus_error = "not started";

}  // namespace

extern "C" void zelvo_before_toolkit_start() { bus_error = bus.start(); }
