/*
 * Tests the validators of names, users, passwords and keys directly, then the requests'
 * ValidateSpecs, String and identity getters. Most of it is table-driven: a row holds an input or
 * a change with the result expected, and its label is printed when it fails. Requests are judged
 * through Problems, which turns a Status into text, so one string comparison covers which problems
 * were found, their wording and their order. A reworded error or a reordered check in
 * ValidateSpecs therefore fails here. Paths are plain strings, and no file behind them is opened.
 */
#include "pkg/types/vm_specs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/types/errors.h"

namespace pkg::types {
namespace {

namespace errors = platform::errors;
using errors::Error;

// The base64 part shared by the keys below. Type, comment and "==" padding are added by the rows,
// so one body serves accepted and refused keys alike.
constexpr char kKeyBody[] = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// The validators have one signature, so a plain function pointer per row lets names, users,
// passwords and keys share one table and one loop.
TEST(VMValidators, AcceptAndRefuse) {
  const std::string key = std::string("ssh-ed25519 ") + kKeyBody;
  struct Row {
    const char* what;
    errors::Status (*check)(std::string_view);
    std::string input;
    // Points at the error object itself, so the loop can compare both its identity and its text.
    const Error* refusal;  // null: accepted
  };
  // Rows sit on both sides of a limit: 63 and 64 for names, 32 and 33 for users. "-x/y" breaks
  // both name rules and gets the pattern's text, because the pattern is checked before the hyphen.
  // The NUL row passes the length 3; without it the string would end at "a" and be accepted.
  // U+2017 and U+201C end in bytes 97 and 9C, just outside the refused 98 to 9B. In the cut U+2019
  // there is no third byte to judge, so it passes. After the stray E2 the scan still finds the
  // sequence at index 1.
  const std::vector<Row> rows = {
      {"name of 63", ValidateVMName, std::string(63, 'a'), nullptr},
      {"name of 64", ValidateVMName, std::string(64, 'a'), &ErrRerevizVMNameInvalid},
      {"empty name", ValidateVMName, "", &ErrRerevizVMNameInvalid},
      {"name with points and hyphens", ValidateVMName, "goss-vm_1.2", nullptr},
      {"name with a slash", ValidateVMName, "a/b", &ErrRerevizVMNameInvalid},
      {"name read as an option", ValidateVMName, "--force", &ErrRerevizVMNameLeadingHyphen},
      {"name of one hyphen and a letter", ValidateVMName, "-x", &ErrRerevizVMNameLeadingHyphen},
      {"name of one hyphen", ValidateVMName, "-", &ErrRerevizVMNameLeadingHyphen},
      {"hyphen first and a slash", ValidateVMName, "-x/y", &ErrRerevizVMNameInvalid},
      {"name with an inner hyphen", ValidateVMName, "a-", nullptr},
      {"name with a trailing line feed", ValidateVMName, "vm1\n", &ErrRerevizVMNameInvalid},
      {"user beginning with a digit", ValidateVMUsername, "1abc", &ErrRerevizUsernameInvalid},
      {"user of one letter", ValidateVMUsername, "a", nullptr},
      {"user of 32", ValidateVMUsername, "u" + std::string(31, '_'), nullptr},
      {"user of 33", ValidateVMUsername, "u" + std::string(32, '-'), &ErrRerevizUsernameInvalid},
      {"password with a tab", ValidateVMPassword, "pass\tword", &ErrRerevizPasswordInvalid},
      {"password with code 127", ValidateVMPassword, "pass\x7fword", &ErrRerevizPasswordInvalid},
      {"password with a single quote", ValidateVMPassword, "it's", &ErrRerevizPasswordInvalid},
      {"password with NUL", ValidateVMPassword, std::string("a\0b", 3), &ErrRerevizPasswordInvalid},
      {"password with letters outside ASCII", ValidateVMPassword, "Grüße-日本", nullptr},
      {"password of invalid UTF-8", ValidateVMPassword, "ab\xff\xfe\xc3", nullptr},
      // PowerShell ends a single-quoted string at these as well.
      {"password with U+2018", ValidateVMPassword, "it\u2018s", &ErrRerevizPasswordInvalid},
      {"password with U+2019", ValidateVMPassword, "it\u2019s", &ErrRerevizPasswordInvalid},
      {"password with U+201A", ValidateVMPassword, "it\u201as", &ErrRerevizPasswordInvalid},
      {"password with U+201B", ValidateVMPassword, "it\u201bs", &ErrRerevizPasswordInvalid},
      {"password with U+2019 after a stray byte", ValidateVMPassword, "\xe2\xe2\x80\x99", &ErrRerevizPasswordInvalid},
      {"password with U+2017 and U+201C", ValidateVMPassword, "a\u2017b\u201cc", nullptr},
      {"password ending in a cut U+2019", ValidateVMPassword, "ab\xe2\x80", nullptr},
      {"empty password", ValidateVMPassword, "", nullptr},
      {"key without comment", ValidateVMSSHPublicKey, key, nullptr},
      {"key with comment", ValidateVMSSHPublicKey, key + " me@host", nullptr},
      {"ecdsa key", ValidateVMSSHPublicKey, std::string("ecdsa-sha2-nistp384 ") + kKeyBody + "==", nullptr},
      {"key with a quote in the comment", ValidateVMSSHPublicKey, key + " it's me",
       &ErrRerevizSSHPublicKeyInvalid},
      {"key with a trailing line feed", ValidateVMSSHPublicKey, key + "\n", &ErrRerevizSSHPublicKeyInvalid},
      {"key with a carriage return", ValidateVMSSHPublicKey, key + " a\rb", &ErrRerevizSSHPublicKeyInvalid},
      {"two keys on two lines", ValidateVMSSHPublicKey, key + "\n" + key, &ErrRerevizSSHPublicKeyInvalid},
      {"unknown key type", ValidateVMSSHPublicKey, std::string("ssh-dss ") + kKeyBody,
       &ErrRerevizSSHPublicKeyInvalid},
      {"key with comment of bytes not UTF-8", ValidateVMSSHPublicKey, key + " caf\xe9", nullptr},
      {"key with U+2018 in the comment", ValidateVMSSHPublicKey, key + " \u2018me", &ErrRerevizSSHPublicKeyInvalid},
      {"key with U+2019 in the comment", ValidateVMSSHPublicKey, key + " it\u2019s me", &ErrRerevizSSHPublicKeyInvalid},
      {"key with U+201A in the comment", ValidateVMSSHPublicKey, key + " a\u201ab", &ErrRerevizSSHPublicKeyInvalid},
      {"key with U+201B in the comment", ValidateVMSSHPublicKey, key + " a\u201bb", &ErrRerevizSSHPublicKeyInvalid},
      {"key with U+201C in the comment", ValidateVMSSHPublicKey, key + " \u201cme\u201d", nullptr},
  };
  for (const auto& row : rows) {
    auto got = row.check(row.input);
    if (!row.refusal) {
      // The streamed text is evaluated only when the expectation fails, that is when an error is
      // there to read.
      EXPECT_TRUE(got.has_value()) << row.what << ": " << got.error().Message();
      // An accepted row holds no error, so the checks below must not run for it.
      continue;
    }
    // ASSERT rather than EXPECT: it leaves the test at once, as the next lines read an error that
    // would not exist.
    ASSERT_FALSE(got.has_value()) << row.what;
    // Both comparisons are needed for names. The leading-hyphen error also matches
    // ErrRerevizVMNameInvalid, so Is alone could not tell which of the two came back for "-x/y";
    // the text can.
    EXPECT_TRUE(errors::Is(got.error(), *row.refusal)) << row.what << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message(), row.refusal->Message()) << row.what;
    // Every refused name answers as the pattern's error, whatever its text.
    if (row.check == ValidateVMName) {
      EXPECT_TRUE(errors::Is(got.error(), ErrRerevizVMNameInvalid)) << row.what;
    }
  }
}

// The text of a failed validation, or "" when it passed.
template <typename Specs>
std::string Problems(const Specs& s) {
  // Works for any type with a ValidateSpecs, so the request types need no common base. The text
  // includes the base line, not just the problems under it.
  auto r = s.ValidateSpecs();
  return r ? "" : r.error().Message();
}

// Sets just the three fields ValidateSpecs requires. Sizes stay 0, and user, password and key stay
// empty, which skips their checks, so a row reports nothing but what its own change breaks.
VMTemplateGenerateSpecs GoodTemplate() {
  VMTemplateGenerateSpecs s;
  s.VMName = "vm1";
  s.OSType = OSTypeUbuntu2404;
  s.ImageLocation = "/images/u.qcow2";
  return s;
}

TEST(VMTemplateGenerateSpecs, ValidateSpecs) {
  struct Row {
    const char* what;
    // A function pointer, so the rows' lambdas may not capture; kKeyBody is usable in them because
    // it is a constant at namespace scope.
    void (*change)(VMTemplateGenerateSpecs&);
    std::string problems;  // after the base line; empty: valid
  };
  // Zero sizes pass because 0 stands for the template's default and the checks refuse values below
  // 0. Where several problems are expected, they are listed in the order ValidateSpecs looks for
  // them.
  const std::vector<Row> rows = {
      {"defaults with zero sizes", [](VMTemplateGenerateSpecs&) {}, ""},
      {"cpus -1", [](VMTemplateGenerateSpecs& s) { s.CPUs = -1; },
       "rereviz/vm_template_gen_specs: cpus must be greater than 0"},
      {"memory and disk negative",
       [](VMTemplateGenerateSpecs& s) {
         s.Memory = -4;
         s.Disk = -1;
       },
       "rereviz/vm_template_gen_specs: memory must be greater than 0\n"
       "rereviz/vm_template_gen_specs: disk must be greater than 0"},
      {"no name, OS type or image",
       [](VMTemplateGenerateSpecs& s) {
         // An empty name gives "not provided" alone: the shared name check returns before it tries
         // the pattern.
         s.VMName.clear();
         s.OSType = {};
         s.ImageLocation.clear();
       },
       "rereviz/vm_template_gen_specs: vm name not provided\n"
       "rereviz/vm_template_gen_specs: os type not provided\n"
       "rereviz/vm_template_gen_specs: image not provided"},
      {"bad name", [](VMTemplateGenerateSpecs& s) { s.VMName = "a b"; },
       "rereviz: VMName must match ^[A-Za-z0-9._-]{1,63}$"},
      {"name read as an option", [](VMTemplateGenerateSpecs& s) { s.VMName = "-x"; },
       "rereviz: VMName must not begin with \"-\""},
      {"user, password and key refused in that order",
       [](VMTemplateGenerateSpecs& s) {
         // The three fields are set in the reverse of the order reported, which shows that the
         // order comes from ValidateSpecs. This key is refused for its line feed.
         s.SSHPublicKey = "ssh-rsa AAAA\n";
         s.Password = "'";
         s.Username = "1abc";
       },
       "rereviz: Username must match ^[A-Za-z][A-Za-z0-9_-]{0,31}$\n"
       "rereviz: Password must not contain a single quote or control characters\n"
       "rereviz: SSHPublicKey must be a single-line OpenSSH public key"},
      {"good user, password and key",
       [](VMTemplateGenerateSpecs& s) {
         s.Username = "builder";
         s.Password = "s3cr3t!";
         s.SSHPublicKey = std::string("ssh-ed25519 ") + kKeyBody + " builder@host";
       },
       ""},
  };
  for (const auto& row : rows) {
    auto s = GoodTemplate();
    row.change(s);
    // The base line stands first and appears only if there is a problem; a valid request has no
    // text at all.
    std::string want =
        row.problems.empty() ? "" : "rereviz/vm_template_gen_specs: validation failed\n" + row.problems;
    EXPECT_EQ(Problems(s), want) << row.what;
  }

  // The joined error answers as its base and as every problem.
  VMTemplateGenerateSpecs empty;
  // Of a default request, name, OS type and image are missing, while its zero sizes are no
  // problem.
  auto r = empty.ValidateSpecs();
  ASSERT_FALSE(r);
  for (const Error* e : {&ErrVMTemplateGenSpecsValidationFailed, &ErrVMTemplateGenSpecsVMNameNotProvided,
                         &ErrVMTemplateGenSpecsOSTypeNotProvided, &ErrVMTemplateGenSpecsImageNotProvided})
    EXPECT_TRUE(errors::Is(r.error(), *e)) << e->Message();
  // A missing name must not count as a malformed one, so callers can tell the two apart.
  EXPECT_FALSE(errors::Is(r.error(), ErrRerevizVMNameInvalid));
}

TEST(VMOperationSpecs, ValidateSpecs) {
  struct Row {
    const char* what;
    // The validation text itself, worked out while the table is built, since the four request
    // types could not share one field of specs.
    std::string got;
    std::string want;
  };
  // Leaving out the last argument gives an empty template path, which is a problem for "create"
  // alone.
  auto manager = [](std::string name, VMOperation op, std::string tmpl = "") {
    VMManagerSpecs s;
    s.VMName = std::move(name);
    s.Operation = std::move(op);
    s.TemplatePath = std::move(tmpl);
    return Problems(s);
  };
  auto converter = [](std::string src, ImageFormat f) {
    ImageConverterSpecs s;
    s.SourcePath = std::move(src);
    s.TargetFormat = std::move(f);
    return Problems(s);
  };
  auto command = [](std::string name, std::string cmd) {
    VMCommandExecutorSpecs s;
    s.VMName = std::move(name);
    s.Command = std::move(cmd);
    return Problems(s);
  };
  auto copy = [](std::vector<std::string> src, std::string dst, std::string name) {
    VMCopySpecs s;
    s.Sources = std::move(src);
    s.Destination = std::move(dst);
    s.VMName = std::move(name);
    return Problems(s);
  };
  const std::string mgr = "rereviz/vm_manager_specs: ";
  const std::string conv = "rereviz/image_converter_specs: ";
  const std::string cmd = "rereviz/vm_command_executor_specs: ";
  const std::string cp = "rereviz/vm_copy_specs: ";
  // An empty operation is reported as missing and is not also called invalid. VMDK has a constant
  // but is refused as a target. Copy reports source and destination before the name, while the
  // manager and the command report the name first. A malformed name carries the plain "rereviz: "
  // prefix because its error is shared by the requests; a missing one carries the request's own
  // prefix.
  const std::vector<Row> rows = {
      {"create with template", manager("vm1", VMOperationCreate, "/t.yaml"), ""},
      {"create without template", manager("vm1", VMOperationCreate),
       mgr + "validation failed\n" + mgr + "template path not provided for create operation"},
      {"operation outside the six", manager("vm1", VMOperation{"restart"}),
       mgr + "validation failed\n" + mgr + "invalid operation"},
      {"operation is case-sensitive", manager("vm1", VMOperation{"Stop"}),
       mgr + "validation failed\n" + mgr + "invalid operation"},
      {"nothing", manager("", {}),
       mgr + "validation failed\n" + mgr + "vm name not provided\n" + mgr + "operation not provided"},
      {"name of 64", manager(std::string(64, 'x'), VMOperationStop),
       mgr + "validation failed\nrereviz: VMName must match ^[A-Za-z0-9._-]{1,63}$"},
      {"raw accepted", converter("/a.vmdk", ImageFormatRaw), ""},
      {"qcow2 accepted", converter("/a.vmdk", ImageFormatQCOW2), ""},
      {"vmdk refused", converter("/a.vmdk", ImageFormatVMDK),
       conv + "validation failed\n" + conv + "unsupported target format"},
      {"converter empty", converter("", {}),
       conv + "validation failed\n" + conv + "source path not provided\n" + conv + "target format not provided"},
      {"command", command("vm1", "goss"), ""},
      {"command empty", command("", ""),
       cmd + "validation failed\n" + cmd + "vm name not provided\n" + cmd + "command not provided"},
      {"copy", copy({"a"}, "/tmp", "vm1"), ""},
      {"copy empty", copy({}, "", ""),
       cp + "validation failed\n" + cp + "source not provided\n" + cp + "destination not provided\n" + cp +
           "vm name not provided"},
      {"copy to a bad name", copy({"a"}, "/tmp", "vm:1"),
       cp + "validation failed\nrereviz: VMName must match ^[A-Za-z0-9._-]{1,63}$"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

// Compares whole dumps, so a field added, dropped or moved in String must be changed here as well.
TEST(VMOperationSpecs, StringDumps) {
  auto tmpl = GoodTemplate();
  tmpl.CPUs = 2;
  tmpl.Memory = 4;
  tmpl.Disk = 50;
  tmpl.Arch = "x86_64";
  tmpl.Username = "builder";
  tmpl.OutputPath = "/out/vm1.yaml";
  // Password and key are filled in so that a dump showing either would no longer equal the
  // expected text.
  tmpl.Password = "hunter2";
  tmpl.SSHPublicKey = "ssh-rsa AAAA";
  const std::string want_tmpl =
      "VMTemplateGenerateSpecs:\n  VMName: vm1\n  OSType: ubuntu-24.04\n  CPUs: 2\n  Memory: 4 GiB\n"
      "  Disk: 50 GiB\n  ImageLocation: /images/u.qcow2\n  Arch: x86_64\n  Username: builder\n"
      "  Password: [REDACTED]\n  OutputPath: /out/vm1.yaml\n";
  EXPECT_EQ(tmpl.String(), want_tmpl);
  // "[REDACTED]" is a fixed part of the format, not derived from the password.
  tmpl.Password.clear();
  EXPECT_EQ(tmpl.String(), want_tmpl) << "the password line does not tell an empty password";

  ImageConverterSpecs conv;
  conv.SourcePath = "/a.ova";
  conv.TargetFormat = ImageFormatQCOW2;
  // True here, while the other dumps show false, so both spellings of a flag are covered.
  conv.Overwrite = true;
  EXPECT_EQ(conv.String(),
            "ImageConverterSpecs:\n  SourcePath: /a.ova\n  TargetFormat: qcow2\n  OutputPath: \n  Overwrite: true\n");

  VMManagerSpecs mgr;
  mgr.VMName = "vm1";
  mgr.Operation = VMOperationStart;
  // Set although the expected text lacks it: the dump leaves the timeout out.
  mgr.StartTimeout = std::chrono::minutes(10);
  EXPECT_EQ(mgr.String(), "VMManagerSpecs:\n  VMName: vm1\n  Operation: start\n  TemplatePath: \n  Tty: false\n");

  VMCommandExecutorSpecs cmd;
  cmd.VMName = "vm1";
  cmd.Command = "goss";
  // Arguments are joined by spaces without quoting, so {"a b"} and {"a", "b"} would both print as
  // "[a b]". The dump is for reading, not for rebuilding the command.
  cmd.Args = {"-g", "/tmp/goss.yaml", "validate"};
  // The environment may hold secrets, and the exact comparison shows that neither its names nor
  // its values reach the dump.
  cmd.Env = {{"SECRET", "x"}};
  cmd.UseSudoInVM = true;
  EXPECT_EQ(cmd.String(),
            "VMCommandExecutorSpecs:\n  VMName: vm1\n  Command: goss\n  Args: [-g /tmp/goss.yaml validate]\n"
            "  WorkDir: \n  UseSudoInVM: true\n");

  VMCopySpecs cp;
  cp.VMName = "vm1";
  cp.Sources = {"a", "b"};
  cp.Destination = "/tmp";
  EXPECT_EQ(cp.String(), "VMCopySpecs:\n  VMName: vm1\n  Sources: [a b]\n  Destination: /tmp\n  Recursive: false\n");
  // An empty list still prints its brackets.
  cp.Sources.clear();
  EXPECT_EQ(cp.String(), "VMCopySpecs:\n  VMName: vm1\n  Sources: []\n  Destination: /tmp\n  Recursive: false\n");
}

// The names expected here are also the prefixes of the requests' error texts above, as in
// "rereviz/vm_copy_specs: ", so the two should change together.
TEST(VMOperationSpecs, IdentityThroughInterfaces) {
  VMTemplateGenerateSpecs t;
  ImageConverterSpecs c;
  VMManagerSpecs m;
  VMCommandExecutorSpecs e;
  VMCopySpecs p;
  // Reading through const references to the interfaces checks the virtual calls that the
  // operations use, not just the members of the structs. Default requests are enough, as ID and
  // name do not depend on any field.
  const AnyVMTemplateGenerator& at = t;
  const AnyImageConverter& ac = c;
  const AnyVMManager& am = m;
  const AnyVMCommandExecutor& ae = e;
  const AnyVMCopy& ap = p;
  EXPECT_EQ(at.GetSpecsID() + " " + at.GetSpecsName(), "types.VMTemplateGenerateSpecs rereviz/vm_template_gen_specs");
  EXPECT_EQ(ac.GetSpecsID() + " " + ac.GetSpecsName(), "types.ImageConverterSpecs rereviz/image_converter_specs");
  EXPECT_EQ(am.GetSpecsID() + " " + am.GetSpecsName(), "types.VMManagerSpecs rereviz/vm_manager_specs");
  EXPECT_EQ(ae.GetSpecsID() + " " + ae.GetSpecsName(),
            "types.VMCommandExecutorSpecs rereviz/vm_command_executor_specs");
  EXPECT_EQ(ap.GetSpecsID() + " " + ap.GetSpecsName(), "types.VMCopySpecs rereviz/vm_copy_specs");
}

}  // namespace
}  // namespace pkg::types
