"""Stands in for the platform's version module."""
__version__ = "0.1.0"
