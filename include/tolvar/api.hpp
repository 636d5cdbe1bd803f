#pragma once
/// Marks what other shared objects link against. Everything else stays
/// hidden, so modules cannot collide on symbol names.
#define TOLVAR_API __attribute__((visibility("default")))
