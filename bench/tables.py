"""What the benchmark scripts that print their own markdown tables share:
a figure over several runs as median (lowest–highest), and a percentile.
(report.py folds the main benchmark's figures by rules of its own.)"""

import statistics


def spread(values, form="%.3g"):
    """Median (lowest–highest) of the values given, None left out; "—" for none."""
    values = [value for value in values if value is not None]
    if not values:
        return "—"
    return (form + " (" + form + "–" + form + ")") % (statistics.median(values), min(values), max(values))


def percentile(values, fraction):
    """The value that fraction of the values (0.99: 99 %) lie at or below, near enough for a table."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]
