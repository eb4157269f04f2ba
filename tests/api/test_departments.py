"""The department tree, and the members in it."""

from support import from_now


def create(admin, name, parent_id=None):
    return admin.post("/v1/departments", {"name": name, "parent_id": parent_id})


def created_id(admin, name, parent_id=None):
    return create(admin, name, parent_id).created()["department"]["id"]


def change(admin, department_id, **body):
    return admin.patch(f"/v1/departments/{department_id}", body)


def place(admin, member, department_id):
    return admin.patch(f"/v1/members/{member.id}/department", {"department_id": department_id})


def tree(member):
    return [(item["name"], item["parent_id"]) for item in member.get("/v1/departments").ok()["items"]]


def test_a_change_keeps_what_it_does_not_name(admin, agent):
    sales = created_id(admin, " Sales ")
    east = created_id(admin, "east", sales)
    change(admin, east, name="asia", parent_id=None).ok()
    assert tree(agent) == [("asia", sales), ("Sales", "")]
    moved = change(admin, east, parent_id="").ok()["department"]
    assert (moved["name"], moved["parent_id"]) == ("asia", "") and moved["updated_at"] != moved["created_at"]
    admin.delete(f"/v1/departments/{east}").expect(204)
    assert [event["data"] for event in agent.events("department.updated")] == [
        {"id": id, "deleted": deleted}
        for id, deleted in [(sales, False), (east, False), (east, False), (east, False), (east, True)]
    ]


def test_names_are_bounded_and_unique_among_siblings(admin):
    sales = created_id(admin, "Sales")
    for name in (" ", "a" * 101, "部" * 34, "a\tb", "a\x85b", "a\0b"):
        create(admin, name).refused(400, "invalid_department", "部门名称需要1至100字节")
    create(admin, None, sales).refused(400, "invalid_department", "部门名称需要1至100字节")
    change(admin, sales).refused(400, "invalid_department", "请提供部门名称或上级部门")
    create(admin, "SALES").refused(409, "department_exists")
    change(admin, created_id(admin, "SALES", sales), parent_id="").refused(409, "department_exists")
    create(admin, "a" * 100).created()


def test_the_tree_has_no_cycles_and_at_most_twenty_levels(admin):
    chain = []
    for level in range(20):
        chain.append(created_id(admin, f"level {level}", chain[-1] if chain else None))
    aside = created_id(admin, "aside")
    before = tree(admin)
    create(admin, "too deep", chain[-1]).refused(400, "invalid_department_tree")
    for department, parent in [(chain[0], aside), (chain[0], chain[2]), (aside, aside)]:
        change(admin, department, parent_id=parent).refused(400, "invalid_department_tree")
    assert tree(admin) == before
    change(admin, chain[1], parent_id=aside).ok()


def test_the_limit_stops_only_creation(org, admin, db):
    db.execute("INSERT INTO departments (id, org_id, name) SELECT n, %s, n FROM generate_series(1, 499) n", org.id)
    last = created_id(admin, "last")
    create(admin, "one more").refused(409, "department_limit")
    change(admin, last, name="renamed", parent_id="1").ok()


def test_only_an_empty_department_is_deleted(org, admin, alice, db):
    sales = created_id(admin, "Sales")
    east = created_id(admin, "East", sales)
    gone = org.agent("gone", department_id=east, deleted_at=from_now())
    place(admin, alice, None).refused(400, "invalid_department")
    assert place(admin, alice, east).ok()["user"]["department_id"] == east
    for occupied in (sales, east):
        admin.delete(f"/v1/departments/{occupied}").refused(409, "department_not_empty")
    place(admin, alice, "").ok()
    assert [event["data"]["department_id"] for event in admin.events("member.updated")] == [east, ""]
    admin.delete(f"/v1/departments/{east}").expect(204)
    assert db.value("SELECT department_id FROM users WHERE id = %s", gone.id) is None


def test_only_the_organisations_own_administrators_write(admin, alice, outsider):
    sales = created_id(admin, "Sales")
    create(alice, "Mine").refused(403, "forbidden")
    for caller, refusal in [(alice, (403, "forbidden")), (outsider, (404, "not_found"))]:
        change(caller, sales, name="Mine").refused(*refusal)
        caller.delete(f"/v1/departments/{sales}").refused(*refusal)
        place(caller, alice, "").refused(*refusal)
    create(outsider, "Mine", sales).refused(403, "invalid_parent")
    place(outsider, outsider, sales).refused(403, "invalid_department")
    assert (tree(alice), tree(outsider)) == ([("Sales", "")], [])
