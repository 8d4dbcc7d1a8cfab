"""The runtime's objects are of one type per process, whichever module made them, and that type is
registered with collections.abc once."""

import abc
import collections.abc
import subprocess
import sys

from kelvra import _probe as probe
from kelvra.Base import run_core as rc
from kelvra.Base import servers
from kelvra.Utils import h5_store, settings_codec


def test_functions_of_all_modules_share_one_type():
    kinds = {type(f) for f in (rc.Root.run, rc.empl, servers.Server.__init__, h5_store.load, settings_codec.read,
                               probe.shared)}
    assert len(kinds) == 1


def test_generators_of_all_modules_share_one_type():
    made = [rc.quiet_bar_replace([]), probe.countdown(1), rc.Root("127.0.0.1:1", 10).gen()]
    assert len({type(g) for g in made}) == 1
    coro = servers.Server("side").setitem("a", 1)
    assert isinstance(coro, collections.abc.Coroutine)
    coro.close()


def _ours(abc_class):
    # the types collections.abc has taken as its subclasses (registered or recognised) that we made
    registry, cache = abc._get_dump(abc_class)[:2]
    return [r() for r in registry | cache if r() is not None and r().__module__ == "kelvra"]


def test_collections_abc_knows_one_generator_type():
    made = [probe.countdown(1), rc.quiet_bar_replace([]), rc.Root("127.0.0.1:1", 10).gen()]
    assert all(isinstance(g, collections.abc.Generator) for g in made)
    assert _ours(collections.abc.Generator) == [type(made[0])]


def test_first_module_to_load_makes_the_types_for_all():
    # in a fresh interpreter, whichever module is imported first
    code = (
        "from kelvra.Utils import h5_store\n"
        "from kelvra.Base import servers, run_core\n"
        "c = servers.Server('side').setitem('a', 1); c.close()\n"
        "g = run_core.quiet_bar_replace([])\n"
        "print(type(h5_store.load) is type(servers.Server.setitem) is type(run_core.Root.gen),\n"
        "      type(servers.Server('side').setitem('a', 1).__await__()) is type(g))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["True", "True"], out.stderr
