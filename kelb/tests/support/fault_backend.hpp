// The failing backend of kelb's tests is public, for the tests of programs built on kelb too.
#pragma once

#include "kelb/fault_backend.hpp"
