// Everything the gateway reaches the platform through.
#pragma once

#include "le_args.h"
#include "le_clock.h"
#include "le_event.h"
#include "le_fdMonitor.h"
#include "le_log.h"
#include "le_mem.h"
#include "le_msg.h"
#include "le_ref.h"
#include "le_result.h"
#include "le_root.h"
#include "le_signals.h"
#include "le_thread.h"
#include "le_timer.h"
#include "le_tty.h"
