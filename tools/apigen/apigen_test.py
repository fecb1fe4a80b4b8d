#!/usr/bin/env python3
"""Schema errors of the conversion generator: members it cannot convert are refused, never
silently dropped."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def generate(spoke_text):
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "tools/apigen/testdata/conv")
        shutil.copytree(os.path.join(HERE, "testdata/conv"), base)
        with open(os.path.join(base, "spoke/types.yaml"), "w") as f:
            f.write(spoke_text)
        r = subprocess.run([sys.executable, os.path.join(HERE, "apigen.py"), "--root", tmp, "--dir",
                            "tools/apigen/testdata/conv/spoke", "--out", os.path.join(tmp, "out")],
                           capture_output=True, text=True)
        out = os.path.join(tmp, "out/tools/apigen/testdata/conv/spoke/conversion.gen.cpp")
        text = open(out).read() if os.path.exists(out) else ""
        return r.returncode, r.stderr, text


class ConversionRules(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(HERE, "testdata/conv/spoke/types.yaml")) as f:
            self.spoke = f.read()

    def test_map_of_records_is_refused(self):
        rc, err, _ = generate(self.spoke)
        self.assertEqual(rc, 1)
        self.assertIn("Outer.inners: no generated conversion for map of Inner", err)

    def test_differing_types_need_a_hand_written_conversion(self):
        text = self.spoke.replace("      - inners inners map[string]Inner yes\n", "")
        rc, err, _ = generate(text)
        self.assertEqual(rc, 1)
        self.assertIn("Outer.count differs between spoke and hub", err)
        text = text.replace("  hub: hub\n", "  hub: hub\n  handwritten: {to_hub: [Outer], from_hub: [Outer]}\n")
        rc, err, gen = generate(text)
        self.assertEqual(rc, 0, err)
        self.assertIn("  // count: the types differ; converted by hand.", gen)
        self.assertIn("Convert_spoke_Inner_To_hub_Inner(in.inner, &out->inner, s)", gen)
        self.assertIn("out->same = in.same;", gen)
        self.assertNotIn("::platform::errors::Status Convert_spoke_Outer_To_hub_Outer(", gen)


if __name__ == "__main__":
    unittest.main()
