#pragma once

// Host types keep default visibility so that their run-time type information
// has one home and dynamic_cast works across library borders, also from a
// plug-in built with -fvisibility=hidden.
#define HVK_EXPORT __attribute__((visibility("default")))
