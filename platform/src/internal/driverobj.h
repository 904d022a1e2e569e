// Driver objects for the loader and for the platform's built-in drivers
// (e.g. the USB bus driver). The API lives in yk/iokernel.hpp:
//
//   PDRIVER_OBJECT yk::io::CreateDriverObject(std::u16string_view serviceName);
//   void yk::io::DeleteDriverObject(PDRIVER_OBJECT driver);
//
// CreateDriverObject gives DriverName "\Driver\<serviceName>", a
// DRIVER_EXTENSION (ServiceKeyName = serviceName) and a MajorFunction table
// whose entries fail every request with STATUS_INVALID_DEVICE_REQUEST until
// the driver installs its own routines.
#pragma once

#include "yk/iokernel.hpp"
