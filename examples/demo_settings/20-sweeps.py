# The 2-D sweep. The sweep set first is the outer one: gate steps slowly, bias fast. Assigning
# through the controller maps the short names of 00-setup.json's MAP ("sample-...") to the server
# keys ("bench-sample-...") and replaces the placeholders of 10-bench/sample.json, which the
# dependent setting "!comp" refers to.
from kelvra.Base.run_core import vol

root["!sample-gate"] = vol(np.linspace(-1.0, 1.0, 21))
root["!sample-bias"] = vol(np.linspace(-20e-3, 20e-3, 21))
