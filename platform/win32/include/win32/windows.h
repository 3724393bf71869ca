// The user-mode Windows layer: everything the system's programs and libraries
// call. Written for this system; it declares only what the system uses.
#pragma once

#include "base.h"
#include "crt.h"
#include "eventlog.h"
#include "file.h"
#include "ioctl.h"
#include "message_queue.h"
#include "network.h"
#include "process.h"
#include "profile.h"
#include "registry.h"
#include "security.h"
#include "service.h"
#include "session.h"
#include "shell.h"
#include "sync.h"
#include "sysinfo.h"
#include "time.h"
#include "wformat.h"
#include "wtext.h"
