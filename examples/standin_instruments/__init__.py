"""Stand-in instruments for the demo measurement: driver classes that instrument definitions name,
a simulated sample device on a local TCP port, and a simulated VISA meter (meter_sim.yaml, served by
pyvisa's simulation back end)."""
