"""Folding with dask (a placeholder until the cluster route lands)."""
