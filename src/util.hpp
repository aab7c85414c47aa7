#pragma once
// Core services shared by every module.

#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/records.hpp"
#include "util/redact.hpp"
#include "util/texts.hpp"
#include "util/unicode.hpp"
