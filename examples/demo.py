"""A short tour of what kelvra offers so far: settings files with macros and alternatives, and
matrix files of named blocks."""

import os
import tempfile

from kelvra.Utils import settings_codec

DOCUMENT = {
    "NAME": "probe",
    "MACRO": {"range": "fine"},
    # "host::selector": the member "sweep" takes the alternative that the macro "range" names.
    "sweep::$range": {
        "coarse": {"start": 0.0, "stop": 1.0, "points": 11},
        "fine": {"start": 0.4, "stop": 0.6, "points": 201},
    },
    # An empty host merges the chosen alternative into the document itself.
    "::amp": {"amp": {"!gain": 2, "filter": "10 kHz"}},
    "note": 'quoted "text" and C:\\paths survive',
}

CAL_TABLE = "gain\n1,2,3\n4,5,6\noffset\n0.5\n"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "probe.json")
        settings_codec.write(DOCUMENT, path)
        with open(path) as f:
            print("settings file as written:")
            print(f.read())
        doc = settings_codec.read(path)
        print("\nread back equal:", doc == DOCUMENT)
        print("expanded with its macros:", settings_codec.mux_dict(doc, doc["MACRO"]))

        # The matrix reader reads "cal_table.csv" from the working directory when it is imported.
        with open(os.path.join(tmp, "cal_table.csv"), "w") as f:
            f.write(CAL_TABLE)
        here = os.getcwd()
        os.chdir(tmp)
        try:
            print("\ncalibration table read at import:")
            from kelvra.Utils import matrix_import
        finally:
            os.chdir(here)
        blocks = matrix_import.load_mtx_csv(os.path.join(tmp, "cal_table.csv"))
        print("gain block shape:", blocks["gain"].shape, " offset:", blocks["offset"])


if __name__ == "__main__":
    main()
