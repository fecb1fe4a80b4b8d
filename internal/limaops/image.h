#pragma once
// Disk images for local virtual machines: conversion to qcow2 or raw with qemu-img (an OVA is
// unpacked first and its first VMDK converted), after checking that the image reads no file
// but itself.

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/types/vm_specs.h"
#include "platform/errors/errors.h"

namespace internal::limaops {

/// The answer of ConvertImage.
struct ImageConverterResponse final : pkg::types::AnyImageConverterResponse {
  std::string SpecsID;
  std::string Status;  ///< always "pass"
  std::string TimeTaken;
  std::string OutputPath;
  std::string OutputFormat;  ///< "qcow2" or "raw"
  int64_t OutputSize = 0;

  pkg::types::ImageFormat GetOutputFormat() const override { return {OutputFormat}; }
  std::string GetOutputPath() const override { return OutputPath; }
  int64_t GetOutputSize() const override { return OutputSize; }
  std::string GetSpecsID() const override { return SpecsID; }
  std::string GetStatus() const override { return Status; }
};

/// The folder an OVA is unpacked into, beside the output file; removed after every conversion.
inline constexpr const char* kOVAScratchDir = ".ova-extract-tmp";

/// Converts the source image of specs. Errors: ErrImageConverterSpecsValidationFailed without
/// specs; ErrImageConverterFailed (validation, an output that exists without overwrite); ErrImageConverterQemuImgNotFound; ErrImageConverterConversionFailed
/// (unpacking, an image that refers to other files, qemu-img); ErrImageConverterOutputValidationFailed.
platform::errors::Result<ImageConverterResponse> ConvertImage(const pkg::types::AnyImageConverter* specs);

/// The format the file name's extension names (case ignored); empty when none is known.
pkg::types::ImageFormat detectSourceFormat(const std::string& path);

/// The output file: derived in the source's folder when output is empty, in output when it is
/// an existing folder or ends with "/" (made when missing), else output itself.
std::string resolveOutputPath(const std::string& source, const pkg::types::ImageFormat& target,
                              const std::string& output);

/// The source's base name with the target's extension (".qcow2", else ".img") in dir, or in the
/// source's folder when dir is empty.
std::string deriveOutputPath(const std::string& source, const pkg::types::ImageFormat& target,
                             const std::string& dir);

/// Unpacks ova into a fresh scratch folder beside output; returns the disk file and the folder.
/// On failure nothing of the folder is left.
platform::errors::Result<std::pair<std::string, std::string>> extractOVA(const std::string& ova,
                                                                         const std::string& output);

/// Unpacks ova into dir and returns the first ".vmdk" file of a walk in lexical order.
platform::errors::Result<std::string> extractOVAInto(const std::string& ova, const std::string& dir);

/// Checks source with `qemu-img info` and converts it, read as the format found there, to
/// output in target's format.
platform::errors::Status runQemuImgConvert(const std::string& qemu_img, const std::string& source,
                                           const std::string& output, const pkg::types::ImageFormat& target);

}  // namespace internal::limaops
