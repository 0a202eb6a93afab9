// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Placement of the driver's writable globals.

  A UEFI image starts from its load-time data every time it is loaded. The host
  build reproduces that by keeping every writable driver global in one section,
  which the simulator saves before the first boot and puts back before each
  boot. A build check fails if any writable driver symbol lands outside it, so
  forgetting the marker cannot leak state between simulated boots.
**/
#ifndef KIT_IMAGE_DATA_H_
#define KIT_IMAGE_DATA_H_

#if defined(ZULE_UEFI_TARGET)
#define IMAGE_DATA
#else
#define IMAGE_DATA __attribute__ ((section ("zule_image_data"), used))
#endif

//
// The file name that assertions report: the bare name where the compiler can
// give it, so that the image carries no build paths.
//
#if defined(__FILE_NAME__)
#define KIT_FILE_NAME __FILE_NAME__
#else
#define KIT_FILE_NAME __FILE__
#endif

#endif
