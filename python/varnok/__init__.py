"""Varnok dataflow-graph framework: the parts the native plugin host needs."""
