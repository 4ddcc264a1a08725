"""Fakes and helpers for the end-to-end tests of the connector.

conector.py  runs the real program in a home of its own (Entorno, Proceso)
"""
